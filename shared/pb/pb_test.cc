/*
 * Pins down behaviour of the generated protobuf types and services that the rest of the program
 * relies on. It covers proto3 encoding of zero values and empty messages, unknown enum numbers and
 * repeated order. It also checks the FileSystem method layout, the OwnerError status details, and
 * the pbjson form that writes every field. A real loopback gRPC server shows what
 * UnimplementedFileSystemServer answers for a method that is not overridden.
 */
#include <cerrno>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "shared/pb/fs.grpc.pb.h"
#include "shared/pb/fs_errno.h"
#include "shared/pb/fs_server.h"
#include "shared/pb/kelpa.grpc.pb.h"
#include "shared/pb/pbjson.h"

namespace kelpa::v1 {
namespace {

TEST(PbTest, EmptyRecordsEncodeToZeroBytes) {
  const google::protobuf::Message* empties[] = {
      &Empty::default_instance(),          &ListSharesRequest::default_instance(),
      &CloseResponse::default_instance(),  &RenameResponse::default_instance(),
      &UnlinkResponse::default_instance(), &TruncateResponse::default_instance(),
  };
  for (const auto* m : empties) {
    // proto3 writes nothing for fields left at their defaults, so each of these messages
    // serializes to zero bytes.
    EXPECT_EQ(m->SerializeAsString().size(), 0u) << m->GetTypeName();
  }
  // All-zero values are not written either, and decode from zero bytes.
  Message msg;
  msg.set_body("");
  msg.set_server_seq(0);
  // Setting a scalar to its default is the same as leaving it unset, so nothing is written.
  EXPECT_TRUE(msg.SerializeAsString().empty());
  Message back;
  EXPECT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.server_seq(), 0);
}

TEST(PbTest, MissingSubMessageReadsAsZero) {
  FriendRequest fr;
  fr.set_message("hi");
  FriendRequest back;
  ASSERT_TRUE(back.ParseFromString(fr.SerializeAsString()));
  // An absent sub-message reads as its default instance, so from().user_id() gives "" instead of
  // failing.
  EXPECT_FALSE(back.has_from());
  EXPECT_EQ(back.from().user_id(), "");
}

TEST(PbTest, UnknownEnumNumberIsKept) {
  // Both 0 and 7 survive a round trip as their numbers, because proto3 enums keep values they have
  // no name for.
  for (int n : {0, 7}) {
    Message m;
    m.set_target_type(static_cast<TargetType>(n));
    m.set_body("x");
    Message back;
    ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(back.target_type()), n);
  }
  EXPECT_EQ(TargetType_Name(TARGET_GROUP), "TARGET_GROUP");
}

TEST(PbTest, RepeatedOrderIsKept) {
  Label l;
  for (const char* id : {"u3", "u1", "u2"}) l.add_member_ids(id);
  Label back;
  ASSERT_TRUE(back.ParseFromString(l.SerializeAsString()));
  ASSERT_EQ(back.member_ids_size(), 3);
  EXPECT_EQ(back.member_ids(0), "u3");
  EXPECT_EQ(back.member_ids(2), "u2");

  AccessTicket t;
  // Addresses in mixed forms, including a bracketed IPv6 one, come back in insertion order.
  for (const char* a : {"127.0.0.1:7000", "10.0.0.2:7000", "[::1]:7000"}) t.add_owner_addrs(a);
  AccessTicket tb;
  ASSERT_TRUE(tb.ParseFromString(t.SerializeAsString()));
  EXPECT_EQ(tb.owner_addrs(1), "10.0.0.2:7000");
}

TEST(PbTest, SharedReplyTypes) {
  // Create answers OpenResponse, Mkdir StatResponse, Rmdir UnlinkResponse.
  const auto* svc = StatRequest::descriptor()->file()->FindServiceByName("FileSystem");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->FindMethodByName("Create")->output_type()->name(), "OpenResponse");
  EXPECT_EQ(svc->FindMethodByName("Mkdir")->output_type()->name(), "StatResponse");
  EXPECT_EQ(svc->FindMethodByName("Rmdir")->output_type()->name(), "UnlinkResponse");
  // Fsync, Chmod and Utimens came later, after the first fourteen, which
  // keep their places.
  EXPECT_EQ(svc->method_count(), 17);
  // Indexes are positions in the service descriptor. These checks pin the three later methods to
  // 14 through 16, after Statfs at 13.
  EXPECT_EQ(svc->method(13)->name(), "Statfs");
  EXPECT_EQ(svc->method(14)->name(), "Fsync");
  EXPECT_EQ(svc->method(15)->name(), "Chmod");
  EXPECT_EQ(svc->method(16)->name(), "Utimens");
  EXPECT_EQ(svc->file()->name(), "fs.proto");
  EXPECT_EQ(Empty::descriptor()->file()->name(), "kelpa.proto");
  // Counts of message types in each proto file; adding or removing a message changes them and
  // fails this test.
  EXPECT_EQ(Empty::descriptor()->file()->message_type_count(), 55);
  EXPECT_EQ(svc->file()->message_type_count(), 36);
  EXPECT_EQ(svc->file()->message_type(26)->name(), "TruncateResponse");
}

// Laid out as google.rpc.Status, with one detail of its own type.
TEST(PbTest, TheOwnersErrorNumberTravelsInTheStatusDetails) {
  // ENOSPC goes out as wire number 28, and INTERNAL as code 13 in the ErrorStatus.
  std::string details = OwnerErrorDetails(grpc::StatusCode::INTERNAL, ENOSPC);
  ErrorStatus es;
  ASSERT_TRUE(es.ParseFromString(details));
  EXPECT_EQ(es.code(), 13);
  ASSERT_EQ(es.details_size(), 1);
  EXPECT_EQ(es.details(0).type_url(), "type.googleapis.com/kelpa.v1.OwnerError");
  OwnerError oe;
  ASSERT_TRUE(oe.ParseFromString(es.details(0).value()));
  EXPECT_EQ(oe.errno_number(), 28);
  EXPECT_EQ(OwnerErrno(grpc::Status(grpc::StatusCode::INTERNAL, "write: full", details)), ENOSPC);
  // 4095 is in no table pair, so no details are produced.
  EXPECT_EQ(OwnerErrorDetails(grpc::StatusCode::INTERNAL, 4095), "");
  // Details that do not parse as an ErrorStatus give 0, and so does a status with no details.
  EXPECT_EQ(OwnerErrno(grpc::Status(grpc::StatusCode::INTERNAL, "x", "not a status")), 0);
  EXPECT_EQ(OwnerErrno(grpc::Status(grpc::StatusCode::INTERNAL, "x")), 0);
}

TEST(PbTest, PipeJsonFormHasEveryField) {
  FriendRequest fr;
  fr.set_created_unix(1700000000);
  // In this form, 64-bit integers appear as quoted strings, an unset sub-message as null, and
  // field names keep their proto spelling.
  auto j = kelpa::pb::ToJson(fr);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"from":null,"created_unix":"1700000000","message":""})");

  ListFriendsResponse empty;
  EXPECT_EQ(*kelpa::pb::ToJson(empty), R"({"friends":[]})");

  UserSummary u;
  u.set_user_id("u1");
  // A bytes field appears as Base64, so these three bytes give "AAEC".
  u.set_avatar(std::string("\x00\x01\x02", 3));
  EXPECT_EQ(*kelpa::pb::ToJson(u),
            R"({"user_id":"u1","username":"","display_name":"","avatar":"AAEC","description":""})");

  Message m;
  // Enums are written by name, so the zero value shows as TARGET_UNKNOWN, and every default field
  // is listed.
  EXPECT_EQ(*kelpa::pb::ToJson(m),
            R"({"message_id":"","sender_id":"","target_type":"TARGET_UNKNOWN","target_id":"","body":"",)"
            R"("created_unix":"0","server_seq":"0","type":"","attachment_id":"","file_name":"","file_size":"0"})");

  Group g;
  g.add_members()->set_user_id("u2");
  EXPECT_EQ(*kelpa::pb::ToJson(g),
            R"({"group_id":"","name":"","owner_id":"","members":[{"user_id":"u2","role":"","display_name":"","avatar":""}]})");
}

// A server built on the generated base that provides only ListShares.
class OnlyListShares final : public UnimplementedFileSystemServer {
 public:
  grpc::Status ListShares(grpc::ServerContext*, const ListSharesRequest*,
                          ListSharesResponse* out) override {
    out->add_shares()->set_share_id("s1");
    return grpc::Status::OK;
  }
};

TEST(PbTest, UnimplementedMethodAnswersCode12) {
  OnlyListShares svc;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose a port, and BuildAndStart writes the chosen one into port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  RegisterFileSystemServer(b, &svc);
  auto server = b.BuildAndStart();
  ASSERT_NE(port, 0);
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = FileSystem::NewStub(ch);

  grpc::ClientContext c1;
  ListSharesResponse lr;
  // The one overridden method answers normally.
  ASSERT_TRUE(stub->ListShares(&c1, ListSharesRequest(), &lr).ok());
  EXPECT_EQ(lr.shares(0).share_id(), "s1");

  grpc::ClientContext c2;
  StatResponse sr;
  // Stat was not overridden, so the macro's default body answers.
  grpc::Status st = stub->Stat(&c2, StatRequest(), &sr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(static_cast<int>(st.error_code()), 12);
  EXPECT_EQ(st.error_message(), "method Stat not implemented");
  // The server holds a pointer to svc, so it is shut down before svc leaves scope.
  server->Shutdown();
}

}  // namespace
}  // namespace kelpa::v1
