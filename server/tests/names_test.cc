// Names that others see, and share names that become folder names on
// friends' computers; requests that do not parse.
#include <grpcpp/generic/generic_stub.h>

#include <condition_variable>
#include <mutex>

#include "server/tests/fixture.h"
#include "server/tests/sql.h"

namespace kelpa::testing {
namespace {

using Code = grpc::StatusCode;

class NamesTest : public ServerTest {};

// One name together with whether it must be accepted as a share name and as each other kind of
// name. `what` labels the case in failure output.
struct NameCase {
  const char* what;
  std::string name;
  bool share_ok, name_ok;  // as a share name; as a display, group, label and device name
};

// Each case is tried as every kind of name.
const NameCase kCases[] = {
    {"plain", "docs", true, true},
    {"Chinese", "照片 2024", true, true},
    {"inner dot and space", "my files.v2", true, true},
    {"leading dot", ".config", true, true},
    {"plain emoji", "\xF0\x9F\x93\x81 docs", true, true},
    // Joiners draw nothing: shown names keep them (emoji need them), folder names do not.
    {"emoji with joiner", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", false, true},
    {"full-width slash", "a\xEF\xBC\x8F" "b", true, true},
    {"COM10 is no device", "COM10", true, true},
    {"CONSOLE is no device", "CONSOLE", true, true},
    {"device CON", "CON", false, true},
    {"device con.txt", "con.txt", false, true},
    {"device Lpt1", "Lpt1", false, true},
    {"device COM superscript", "COM\xC2\xB9", false, true},
    {"device nul with extension", "nul.tar.gz", false, true},
    {"colon star question", "a:b*c?", false, true},
    {"quote and angles", "\"<x>\"", false, true},
    {"bar", "a|b", false, true},
    {"slash", "a/b", false, true},
    {"backslash", "a\\b", false, true},
    {"dot", ".", false, true},
    {"dot dot", "..", false, true},
    {"spaces only", "   ", false, true},
    {"ideographic spaces only", "\xE3\x80\x80\xE3\x80\x80", false, true},
    {"dots and spaces", ". .", false, true},
    {"trailing dot", "docs.", false, true},
    {"trailing space", "docs ", false, true},
    {"zero-width joiner alone", "a\xE2\x80\x8D" "b", false, true},
    {"soft hyphen", "a\xC2\xAD" "b", false, true},
    {"right-to-left override", "photo\xE2\x80\xAEgpj.exe", false, false},
    {"left-to-right isolate", "a\xE2\x81\xA6" "b", false, false},
    {"right-to-left mark", "a\xE2\x80\x8F" "b", false, false},
    {"zero-width space", "a\xE2\x80\x8B" "b", false, false},
    {"byte order mark", "\xEF\xBB\xBF" "docs", false, false},
    {"line separator", "a\xE2\x80\xA8" "b", false, false},
    {"paragraph separator", "a\xE2\x80\xA9" "b", false, false},
    {"newline", "a\nb", false, false},
    {"tab", "a\tb", false, false},
    {"C1 control", "a\xC2\x85" "b", false, false},
    {"delete", "a\x7F" "b", false, false},
};

TEST_F(NamesTest, RefusedAndAcceptedNames) {
  User u = NewUser("namer");
  const std::string dev = Device(u, 'n');
  int n = 0;
  for (const NameCase& c : kCases) {
    // Each failure is tagged with the case's description, since one loop covers every case.
    SCOPED_TRACE(c.what);
    // n numbers the cases so that each label name differs.
    n++;
    v1::CreateShareRequest cs;
    cs.set_name(c.name);
    cs.set_owner_device_id(dev);
    v1::ShareRecord rec;
    grpc::Status st = u.share->CreateShare(u.Ctx().get(), cs, &rec);
    EXPECT_EQ(st.error_code(), c.share_ok ? Code::OK : Code::INVALID_ARGUMENT) << st.error_message();
    // Each accepted share is deleted again, because reusing a name on the same device gives
    // ALREADY_EXISTS, as the share test shows.
    if (st.ok()) {
      v1::DeleteShareRequest del;
      del.set_share_id(rec.share_id());
      v1::Empty e;
      EXPECT_TRUE(u.share->DeleteShare(u.Ctx().get(), del, &e).ok());
    }

    // Display, group, label and device names all follow the same `name_ok` rule.
    const Code want = c.name_ok ? Code::OK : Code::INVALID_ARGUMENT;
    v1::UpdateProfileRequest up;
    up.set_display_name(c.name);
    v1::Empty e;
    EXPECT_EQ(u.auth->UpdateProfile(u.Ctx().get(), up, &e).error_code(), want) << "display name";
    v1::CreateGroupRequest cg;
    cg.set_name(c.name);
    v1::Group g;
    st = u.social->CreateGroup(u.Ctx().get(), cg, &g);
    EXPECT_EQ(st.error_code(), want) << "group name";
    // The user removes itself from each group it created, so no group carries over to the next
    // case.
    if (st.ok()) {
      v1::ManageGroupMemberRequest leave;
      leave.set_group_id(g.group_id());
      leave.set_user_id(u.id());
      leave.set_remove(true);
      EXPECT_TRUE(u.social->ManageGroupMember(u.Ctx().get(), leave, &e).ok());
    }
    v1::CreateLabelRequest cl;
    // The appended " n" keeps every refused character inside the name. Cases whose trailing dot or
    // space this suffix hides are expected to pass as these kinds of name anyway.
    cl.set_name(c.name + " " + std::to_string(n));  // a new label each time
    v1::Label l;
    EXPECT_EQ(u.social->CreateLabel(u.Ctx().get(), cl, &l).error_code(), want) << "label name";
    v1::RegisterDeviceRequest rd;
    rd.set_device_name(c.name);
    rd.set_ed25519_pubkey(std::string(32, 'n'));  // the same device, renamed
    rd.set_platform("linux");
    v1::RegisterDeviceResponse rr;
    // The same device is re-registered under each name, so no devices pile up across cases.
    EXPECT_EQ(u.auth->RegisterDevice(u.Ctx().get(), rd, &rr).error_code(), want) << "device name";
  }
}

// What stood before today's rules stays readable as it was stored.
TEST_F(NamesTest, SharesNamedBeforeTheRulesStayListed) {
  User owner = NewUser("owner"), f = NewUser("friend");
  Befriend(owner, f);
  const std::string share = NewShare(owner, Device(owner, 'o'), "old");
  // A public grant lets the friend list the share.
  ASSERT_TRUE(Grant(owner, share, "public", "", "ro").ok());
  // The database is edited only while no server has it open.
  ASSERT_TRUE(srv->Stop().ok());
  // The name is written straight into the shares table, skipping CreateShare's checks. An empty
  // result from RunSql means the statement succeeded.
  ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE shares SET name = 'CON.' || char(8238) WHERE id = '" + share + "'"), "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(f);
  v1::ListAccessibleSharesResponse r;
  ASSERT_TRUE(f.share->ListAccessibleShares(f.Ctx().get(), {}, &r).ok());
  ASSERT_EQ(r.shares_size(), 1);
  // The listed name comes back exactly as stored, neither refused nor rewritten.
  EXPECT_EQ(r.shares(0).name(), "CON.\xE2\x80\xAE");
}

// A text field that is not UTF-8 does not parse: the call is refused as
// an invalid argument with a reason, signed in or not.
TEST_F(NamesTest, TextThatIsNotUtf8IsAnInvalidArgument) {
  User u = NewUser("sender");
  v1::CreateLabelRequest cl;
  cl.set_name("bad \xC3\x28 text");
  v1::Label l;
  grpc::Status st = u.social->CreateLabel(u.Ctx().get(), cl, &l);
  EXPECT_EQ(st.error_code(), Code::INVALID_ARGUMENT);
  // The refusal must say why, so its message has to mention UTF-8.
  EXPECT_NE(st.error_message().find("UTF-8"), std::string::npos) << st.error_message();
  v1::AuthResponse out;
  // Login runs before any sign-in and applies the same parsing rule to its username.
  st = Login(*u.auth, "\xFF\xFE", "pw", &out);
  EXPECT_EQ(st.error_code(), Code::INVALID_ARGUMENT) << st.error_message();
  // The connection serves on.
  v1::ListLabelsResponse ls;
  // The refused calls must not have broken the connection: a normal call still succeeds, and no
  // label was created.
  ASSERT_TRUE(u.social->ListLabels(u.Ctx().get(), {}, &ls).ok());
  EXPECT_EQ(ls.labels_size(), 0);
  // A method that does not exist is still UNIMPLEMENTED.
  grpc::GenericStub generic(u.ch);
  grpc::ClientContext ctx;
  grpc::ByteBuffer in, out_buf;
  // An empty body is enough, because the method does not exist.
  grpc::Slice empty("");
  in = grpc::ByteBuffer(&empty, 1);
  grpc::Status unknown;
  // The unary call's callback runs on another thread. The mutex, condition variable and flag hand
  // its status back to this one.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  generic.UnaryCall(&ctx, "/kelpa.v1.SocialService/NoSuchMethod", grpc::StubOptions(), &in, &out_buf,
                    [&](grpc::Status s) {
                      std::lock_guard<std::mutex> g(mu);
                      unknown = s;
                      done = true;
                      cv.notify_all();
                    });
  std::unique_lock<std::mutex> g(mu);
  // The wait_for predicate returns false after 30 seconds, so a missing answer fails the test
  // instead of hanging it.
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return done; }))
      << "waited for the unknown method's answer";
  EXPECT_EQ(unknown.error_code(), Code::UNIMPLEMENTED);
}

}  // namespace
}  // namespace kelpa::testing
