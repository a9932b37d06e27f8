// Messages: who may send where, one ordered stream per user, attachments,
// and nothing lost across a restart.
#include "server/tests/fixture.h"

namespace kelpa::testing {
namespace {

class MessageTest : public ServerTest {
 protected:
  // Builds a send request and calls SendMessage as `from`; the response is copied to `out` only
  // when the caller passes one, so callers that care only about the status may omit it.
  static grpc::Status Send(const User& from, v1::TargetType type, const std::string& to, const std::string& body,
                           v1::SendMessageResponse* out = nullptr, const std::string& attachment = "") {
    v1::SendMessageRequest m;
    m.set_target_type(type);
    m.set_target_id(to);
    m.set_body(body);
    // A non-empty attachment id turns the message into type "file" with the fixed name "f.bin";
    // the attachment test later expects exactly that name back from the stream.
    if (!attachment.empty()) {
      m.set_type("file");
      m.set_attachment_id(attachment);
      m.set_file_name("f.bin");
    }
    v1::SendMessageResponse r;
    grpc::Status st = from.message->SendMessage(from.Ctx().get(), m, &r);
    if (out) *out = r;
    return st;
  }

  // Reads n messages of u's stream from last_seq.
  static std::vector<v1::Message> Read(const User& u, int64_t last_seq, size_t n) {
    // The 20-second deadline bounds the wait when fewer than n messages exist: Read then returns
    // false and the result is shorter than n, which callers catch with their size checks.
    auto ctx = u.Ctx();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    v1::SubscribeRequest r;
    // last_seq is a cursor. Only messages after it are delivered, so 0 gives the whole stream and
    // a message's own server_seq resumes just past that message.
    r.set_last_seq(last_seq);
    auto s = u.message->Subscribe(ctx.get(), r);
    std::vector<v1::Message> out;
    v1::Message m;
    while (out.size() < n && s->Read(&m)) out.push_back(m);
    // The subscription stays open for new messages, so it is cancelled once n have arrived. Finish
    // then collects the status without blocking.
    ctx->TryCancel();
    s->Finish();
    return out;
  }

  // The upload status is checked without stopping the test, so a failed upload returns an empty
  // attachment id that later calls will reject.
  static std::string Upload(const User& u, const std::string& data) {
    v1::UploadAttachmentRequest r;
    r.set_data(data);
    r.set_file_name("f.bin");
    v1::UploadAttachmentResponse resp;
    EXPECT_TRUE(u.message->UploadAttachment(u.Ctx().get(), r, &resp).ok());
    return resp.attachment_id();
  }

  // Returns only the status code. The payload is copied into `data` even when the call fails, so a
  // failed download leaves it empty.
  static grpc::StatusCode Download(const User& u, const std::string& id, std::string* data = nullptr) {
    v1::DownloadAttachmentRequest r;
    r.set_attachment_id(id);
    v1::DownloadAttachmentResponse resp;
    grpc::Status st = u.message->DownloadAttachment(u.Ctx().get(), r, &resp);
    if (data) *data = resp.data();
    return st.error_code();
  }
};

TEST_F(MessageTest, OnlyFriendsAndGroupMembersReceive) {
  User a = NewUser("a"), b = NewUser("b"), c = NewUser("c");
  Befriend(a, b);
  Befriend(a, c);
  // a is a friend of both b and c, but b and c are not friends of each other, so b may not write
  // to c.
  EXPECT_EQ(Send(b, v1::TARGET_USER, c.id(), "not friends").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Send(a, v1::TARGET_UNKNOWN, b.id(), "x").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // An empty body is refused only for plain messages. The attachment test below sends an empty
  // body with an attachment and succeeds.
  EXPECT_EQ(Send(a, v1::TARGET_USER, b.id(), "").error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  v1::CreateGroupRequest cg;
  cg.set_name("trio");
  cg.add_initial_member_ids(b.id());
  v1::Group g;
  ASSERT_TRUE(a.social->CreateGroup(a.Ctx().get(), cg, &g).ok());
  // c is not in the group, and the expected code is NOT_FOUND rather than the PERMISSION_DENIED
  // seen for a non-friend.
  EXPECT_EQ(Send(c, v1::TARGET_GROUP, g.group_id(), "not a member").error_code(), grpc::StatusCode::NOT_FOUND);
  v1::SendMessageResponse r1, r2, r3;
  ASSERT_TRUE(Send(a, v1::TARGET_USER, b.id(), "to b", &r1).ok());
  ASSERT_TRUE(Send(b, v1::TARGET_GROUP, g.group_id(), "to group", &r2).ok());
  ASSERT_TRUE(Send(a, v1::TARGET_USER, c.id(), "to c", &r3).ok());
  // server_seq rises in send order across senders and targets: r1 (a to b) < r2 (b to group) < r3
  // (a to c).
  EXPECT_LT(r1.server_seq(), r2.server_seq());
  EXPECT_LT(r2.server_seq(), r3.server_seq());

  // Streams are compared by message body only.
  auto ids = [](const std::vector<v1::Message>& v) {
    std::vector<std::string> out;
    for (auto& m : v) out.push_back(m.body());
    return out;
  };
  using V = std::vector<std::string>;
  // a's stream holds every message a sent or received, including the group message from b.
  EXPECT_EQ(ids(Read(a, 0, 3)), (V{"to b", "to group", "to c"}));
  EXPECT_EQ(ids(Read(b, 0, 2)), (V{"to b", "to group"}));
  // Starting from r1's seq skips "to b" itself, leaving only the group message.
  EXPECT_EQ(ids(Read(b, r1.server_seq(), 1)), (V{"to group"}));
  // c gets only its own; a group message sent before c was added stays b's and a's.
  v1::ManageGroupMemberRequest add;
  add.set_group_id(g.group_id());
  add.set_user_id(c.id());
  v1::Empty e;
  ASSERT_TRUE(a.social->ManageGroupMember(a.Ctx().get(), add, &e).ok());
  v1::SendMessageResponse r4;
  ASSERT_TRUE(Send(c, v1::TARGET_GROUP, g.group_id(), "c joined", &r4).ok());
  // c's stream starts with "to c" and then its own group message. "to group" was sent before c
  // joined, so c never receives it.
  EXPECT_EQ(ids(Read(c, 0, 2)), (V{"to c", "c joined"}));
  // r3 was a message to c and is not in b's stream, but its seq still works as b's cursor. The
  // next message b receives is c's group message.
  auto group_msg = Read(b, r3.server_seq(), 1);
  ASSERT_EQ(group_msg.size(), 1u);
  EXPECT_EQ(group_msg[0].target_type(), v1::TARGET_GROUP);
  EXPECT_EQ(group_msg[0].target_id(), g.group_id());
  EXPECT_EQ(group_msg[0].sender_id(), c.id());
}

// A resend with the same client_msg_id must yield the first send's id and sequence number instead
// of storing a second message.
TEST_F(MessageTest, ARetriedSendWithTheSameClientIdIsStoredOnce) {
  User a = NewUser("a"), b = NewUser("b");
  Befriend(a, b);
  v1::SendMessageRequest m;
  m.set_target_type(v1::TARGET_USER);
  m.set_target_id(b.id());
  m.set_body("once");
  m.set_client_msg_id("c-1");
  v1::SendMessageResponse r1, r2;
  ASSERT_TRUE(a.message->SendMessage(a.Ctx().get(), m, &r1).ok());
  ASSERT_TRUE(a.message->SendMessage(a.Ctx().get(), m, &r2).ok());
  EXPECT_EQ(r1.message_id(), r2.message_id());
  EXPECT_EQ(r1.server_seq(), r2.server_seq());
}

TEST_F(MessageTest, AttachmentsOnlyForUploaderAndParticipants) {
  User a = NewUser("a"), b = NewUser("b"), c = NewUser("c");
  Befriend(a, b);
  Befriend(b, c);
  // 3 << 20 is 3,145,728 bytes (3 MiB). It is filled with varying bytes so a truncated or shuffled
  // download would not compare equal.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131);
  std::string att = Upload(a, data);
  // An uploaded attachment is hidden from b until a message to b refers to it.
  EXPECT_EQ(Download(b, att), grpc::StatusCode::NOT_FOUND) << "not sent yet";
  v1::SendMessageResponse r;
  // The body may be empty here because an attachment is given.
  ASSERT_TRUE(Send(a, v1::TARGET_USER, b.id(), "", &r, att).ok());
  std::string got;
  EXPECT_EQ(Download(a, att, &got), grpc::StatusCode::OK);
  EXPECT_EQ(Download(b, att, &got), grpc::StatusCode::OK);
  // `got` holds b's download, since the call above overwrote a's copy.
  EXPECT_EQ(got, data);
  EXPECT_EQ(Download(c, att), grpc::StatusCode::NOT_FOUND);
  // An unknown id gets the same NOT_FOUND as an attachment c may not see.
  EXPECT_EQ(Download(c, "no-such-id"), grpc::StatusCode::NOT_FOUND);
  // c may not announce an attachment it cannot see.
  EXPECT_EQ(Send(b, v1::TARGET_USER, c.id(), "", nullptr, Upload(b, "x")).error_code(), grpc::StatusCode::OK);
  // After this line c and a are friends, so the NOT_FOUND on the next send comes from the
  // attachment c cannot see, not from the friendship rule.
  Befriend(a, c);
  EXPECT_EQ(Send(c, v1::TARGET_USER, a.id(), "", nullptr, att).error_code(), grpc::StatusCode::NOT_FOUND);
  // The first message in b's stream is a's file message. b's own message to c, sent later, comes
  // after it.
  auto m = Read(b, 0, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type(), "file");
  EXPECT_EQ(m[0].attachment_id(), att);
  EXPECT_EQ(m[0].file_name(), "f.bin");
  // file_size is never set by Send, so the server must fill it in from the uploaded data.
  EXPECT_EQ(m[0].file_size(), static_cast<int64_t>(data.size()));
}

TEST_F(MessageTest, LiveStreamCarriesNewMessagesInOrder) {
  User a = NewUser("a"), b = NewUser("b");
  Befriend(a, b);
  auto ctx = b.Ctx();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  // An empty request means last_seq 0.
  auto s = b.message->Subscribe(ctx.get(), {});
  // Waiting for the server's initial metadata makes sure the stream is open before the sender
  // thread starts.
  s->WaitForInitialMetadata();
  // More than one page of the store, sent while the stream is open.
  const int n = 600;
  // Even i is b to a and odd i is a to b. Both directions land in b's stream. Send's status is
  // ignored here, so a failed send shows up as a body mismatch or a read timeout.
  std::thread sender([&] {
    for (int i = 0; i < n; i++) Send(i % 2 ? a : b, v1::TARGET_USER, i % 2 ? b.id() : a.id(), std::to_string(i));
  });
  int64_t last = 0;
  v1::Message m;
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(s->Read(&m));
    EXPECT_EQ(m.body(), std::to_string(i));
    // Sequence numbers must strictly increase, not merely arrive in body order.
    EXPECT_GT(m.server_seq(), last);
    last = m.server_seq();
  }
  sender.join();
  ctx->TryCancel();
  s->Finish();
}

TEST_F(MessageTest, NothingIsLostAcrossARestart) {
  User a = NewUser("a"), b = NewUser("b");
  Befriend(a, b);
  std::string att = Upload(a, "payload");
  // Twenty text messages, alternating direction, plus the file message below make the 21 messages
  // read back from a's stream.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(Send(i % 2 ? a : b, v1::TARGET_USER, i % 2 ? b.id() : a.id(), "m" + std::to_string(i)).ok());
  ASSERT_TRUE(Send(a, v1::TARGET_USER, b.id(), "", nullptr, att).ok());
  auto before = Read(a, 0, 21);
  ASSERT_EQ(before.size(), 21u);
  ASSERT_TRUE(srv->Restart().ok());
  // Both users call Reconnect before using the restarted server.
  Reconnect(a);
  Reconnect(b);
  auto after = Read(a, 0, 21);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); i++) {
    // The serialized forms must match byte for byte, so ids, sequence numbers, bodies and
    // attachment fields all survive the restart.
    EXPECT_EQ(after[i].SerializeAsString(), before[i].SerializeAsString()) << i;
  }
  std::string got;
  // Both the attachment bytes and b's right to download them survive the restart.
  EXPECT_EQ(Download(b, att, &got), grpc::StatusCode::OK);
  EXPECT_EQ(got, "payload");
  v1::SendMessageResponse r;
  ASSERT_TRUE(Send(b, v1::TARGET_USER, a.id(), "after", &r).ok());
  // New sequence numbers continue above the last one stored before the restart.
  EXPECT_GT(r.server_seq(), before.back().server_seq());
}

}  // namespace
}  // namespace kelpa::testing
