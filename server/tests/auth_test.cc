// Accounts, codes, sessions and the checks every call makes.
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>

#include "server/tests/fixture.h"
#include "server/tests/sql.h"

namespace kelpa::testing {
namespace {

class AuthTest : public ServerTest {
 protected:
  // Leaves `ch` and `auth` unset when the base setup produced no server, so the stub is only built
  // against a running one.
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    ch = srv->Channel();
    auth = v1::AuthService::NewStub(ch);
  }

  // Forwards the purpose text unchanged; the tests send "register" and "reset", and the outbox
  // test shows "login" being refused.
  grpc::Status SendCode(const std::string& phone, const std::string& purpose) {
    return SendSmsCode(*auth, phone, purpose);
  }

  grpc::Status Register(const std::string& name, const std::string& phone, const std::string& code,
                        v1::AuthResponse* out = nullptr) {
    // The password is always "secret-" plus the name. Accounts made by NewUser instead log in with
    // "pw-" plus the name, as the login tests use.
    return kelpa::testing::Register(*auth, name, "secret-" + name, phone, code, out);
  }

  grpc::Status Login(const std::string& name, const std::string& password, v1::AuthResponse* out = nullptr) {
    return kelpa::testing::Login(*auth, name, password, out);
  }

  // Asks for a reset code and resets the password with it.
  grpc::Status ResetWithNewCode(const std::string& phone, const std::string& password) {
    // A failed send is returned as is, and no code is read, so a code left from an earlier send is
    // never spent by mistake.
    grpc::Status sent = SendCode(phone, "reset");
    if (!sent.ok()) return sent;
    // The code comes straight from the server's store through LatestCode, not over RPC, and is
    // spent at once on the reset.
    return ResetPassword(*auth, phone, Code(phone, "reset"), password);
  }

  // Reads the newest stored code for this phone and purpose. On failure it records a non-fatal
  // expectation and returns an empty string, so the caller's Register or reset then fails visibly
  // instead of crashing.
  std::string Code(const std::string& phone, const std::string& purpose) {
    auto c = srv->LatestCode(phone, purpose);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : "";
  }

  // Kept so tests can build stubs for other services on the same connection. After a Restart both
  // members must be replaced.
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<v1::AuthService::Stub> auth;
};

TEST_F(AuthTest, RegisterNeedsAFreshMatchingCodeForThatPhone) {
  const std::string p1 = "13800000001", p2 = "13800000002";
  ASSERT_TRUE(SendCode(p1, "register").ok());
  ASSERT_TRUE(SendCode(p2, "register").ok());
  std::string c1 = Code(p1, "register"), c2 = Code(p2, "register");
  // Chosen so it can never equal the real code: if c1 is "000000" this gives "000001", otherwise
  // "000000".
  std::string wrong = c1 == "000000" ? "000001" : "000000";
  EXPECT_EQ(Register("ann", p1, wrong).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // c2 is a live register code, but it was issued to p2.
  EXPECT_FALSE(Register("ann", p1, c2).ok()) << "another phone's code";
  EXPECT_FALSE(Register("ann", p1, "").ok());
  v1::AuthResponse r;
  ASSERT_TRUE(Register("ann", p1, c1, &r).ok());
  EXPECT_FALSE(r.user_id().empty());
  EXPECT_EQ(r.display_name(), "ann");
  // The same code again, for a new account on the other phone's code path.
  EXPECT_FALSE(Register("ben", p2, c1).ok());
  // c2 still works here even though it was offered for p1 above. A refused attempt under another
  // phone does not spend it.
  EXPECT_TRUE(Register("ben", p2, c2).ok());
  // A reset code does not register.
  ASSERT_TRUE(SendCode("13800000003", "register").ok());
  // p1 is registered by now, so a reset code is really issued for it. The outbox test shows that
  // unknown phones get none.
  EXPECT_TRUE(SendCode(p1, "reset").ok());
  // This code belongs to another phone and has the wrong purpose, while 13800000003 holds an
  // unused register code of its own.
  EXPECT_FALSE(Register("cid", "13800000003", Code(p1, "reset")).ok());
}

TEST_F(AuthTest, WithoutTheCodeRegisterTellsNothingAboutThePhone) {
  User taken = NewUser("una");
  const std::string free_phone = "13800000011";
  ASSERT_TRUE(SendCode(free_phone, "register").ok());
  std::string free_code = Code(free_phone, "register");
  // Moves every stored code's issue time 61 seconds back before the next send. That stays well
  // inside the ten-minute life tested below. The empty string from RunSql means the statement ran
  // without error.
  ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE sms_codes SET issued_unix = issued_unix - 61"), "");
  ASSERT_TRUE(SendCode(taken.a.phone, "register").ok());
  std::string taken_code = Code(taken.a.phone, "register");
  auto wrong = [](const std::string& c) { return c == "000000" ? std::string("000001") : std::string("000000"); };
  // Wrong codes, a registered and a free phone: the same answer for both.
  struct Probe {
    std::string phone, code;
  };
  // The four probes cross a taken and a free phone with a wrong and an empty code. Each answer's
  // code and message are kept for the comparison below.
  std::vector<std::pair<grpc::StatusCode, std::string>> answers;
  for (const Probe& p : {Probe{taken.a.phone, wrong(taken_code)}, Probe{free_phone, wrong(free_code)},
                         Probe{taken.a.phone, ""}, Probe{free_phone, ""}}) {
    grpc::Status st = Register("vic", p.phone, p.code);
    answers.emplace_back(st.error_code(), st.error_message());
  }
  // Every probe must give the identical status and text, so a caller without the phone's code
  // cannot tell a registered number from a free one.
  for (const auto& a : answers) {
    EXPECT_EQ(a.first, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(a.second, "invalid or expired verification code");
  }
  // With the phone's own code the caller may learn that it is taken.
  grpc::Status st = Register("vic", taken.a.phone, taken_code);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "phone number already registered");
  // The refused probes above did not spend free_code.
  EXPECT_TRUE(Register("vic", free_phone, free_code).ok());
}

TEST_F(AuthTest, UsedAndWornOutCodesFail) {
  const std::string phone = "13800000010";
  ASSERT_TRUE(SendCode(phone, "register").ok());
  std::string code = Code(phone, "register");
  // Registering first makes the phone known, so the reset send below issues a real code.
  ASSERT_TRUE(Register("dan", phone, code).ok());
  // Reset codes are spent once.
  ASSERT_TRUE(SendCode(phone, "reset").ok());
  std::string reset = Code(phone, "reset");
  v1::ResetPasswordRequest rr;
  rr.set_phone(phone);
  rr.set_code(reset);
  rr.set_new_password("new-pass");
  v1::Empty e;
  {
    // Each call gets a fresh ClientContext, because a gRPC context serves one call only. The same
    // request object is sent twice.
    grpc::ClientContext c;
    ASSERT_TRUE(auth->ResetPassword(&c, rr, &e).ok());
  }
  {
    grpc::ClientContext c;
    // The second use of the same code fails with the same status as a wrong code.
    EXPECT_EQ(auth->ResetPassword(&c, rr, &e).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(AuthTest, CodesOlderThanTenMinutesFail) {
  const std::string phone = "13800000020";
  ASSERT_TRUE(SendCode(phone, "register").ok());
  std::string code = Code(phone, "register");
  // The server is stopped so the database file can be changed directly with sqlite while nothing
  // else holds it.
  auto rc = srv->Stop();
  ASSERT_TRUE(rc.ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((srv->data_dir() + "/kelpa.db").c_str(), &db), SQLITE_OK);
  // 601 seconds puts the code ten minutes and one second past its issue time.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sms_codes SET issued_unix = issued_unix - 601", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // A restart gives a new channel, so the stub built on the old one is replaced before any call.
  ASSERT_TRUE(srv->Restart().ok());
  ch = srv->Channel();
  auth = v1::AuthService::NewStub(ch);
  EXPECT_EQ(Register("kim", phone, code).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A fresh code for the same phone still works, so the refusal came from age alone.
  ASSERT_TRUE(SendCode(phone, "register").ok());
  EXPECT_TRUE(Register("kim", phone, Code(phone, "register")).ok());
}

TEST_F(AuthTest, LoginFailsTheSameWayForWrongPasswordAndUnknownName) {
  User u = NewUser("eve");
  grpc::Status wrong = Login("eve", "not-her-password");
  grpc::Status unknown = Login("nobody-by-this-name", "pw-eve");
  EXPECT_EQ(wrong.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Both failures must match in status and text, so a failed login does not reveal whether a name
  // exists.
  EXPECT_EQ(unknown.error_code(), wrong.error_code());
  EXPECT_EQ(wrong.error_message(), "invalid username or password");
  EXPECT_EQ(unknown.error_message(), wrong.error_message());
  EXPECT_TRUE(Login("eve", "pw-eve").ok());
}

TEST_F(AuthTest, CallsWithoutAValidTokenAreUnauthenticated) {
  User u = NewUser("fay");
  // The device-bound calls below name a device that really exists, so a refusal cannot come from
  // an unknown id.
  std::string device = Device(u, 'f');
  auto social = v1::SocialService::NewStub(ch);
  auto message = v1::MessageService::NewStub(ch);
  auto share = v1::ShareService::NewStub(ch);
  auto signal = v1::SignalService::NewStub(ch);
  auto relay = v1::RelayService::NewStub(ch);
  v1::Empty e;
  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"GetMyProfile", [&](auto* c) { v1::MyProfile r; return auth->GetMyProfile(c, {}, &r); }},
      {"UpdateProfile", [&](auto* c) { return auth->UpdateProfile(c, {}, &e); }},
      {"SetAvatar", [&](auto* c) { return auth->SetAvatar(c, {}, &e); }},
      {"RegisterDevice",
       [&](auto* c) {
         v1::RegisterDeviceRequest q;
         // 32 bytes keeps the key at a length the server accepts. The profile test shows a short
         // key refused.
         q.set_ed25519_pubkey(std::string(32, 'x'));
         v1::RegisterDeviceResponse r;
         return auth->RegisterDevice(c, q, &r);
       }},
      {"SearchUser",
       [&](auto* c) {
         v1::SearchUserRequest q;
         q.set_query("fay");
         v1::SearchUserResponse r;
         return social->SearchUser(c, q, &r);
       }},
      {"ListFriends", [&](auto* c) { v1::ListFriendsResponse r; return social->ListFriends(c, {}, &r); }},
      {"CreateGroup", [&](auto* c) { v1::Group r; return social->CreateGroup(c, {}, &r); }},
      {"SendMessage", [&](auto* c) { v1::SendMessageResponse r; return message->SendMessage(c, {}, &r); }},
      {"UploadAttachment",
       [&](auto* c) { v1::UploadAttachmentResponse r; return message->UploadAttachment(c, {}, &r); }},
      {"ListMyShares", [&](auto* c) { v1::ListSharesRecordResponse r; return share->ListMyShares(c, {}, &r); }},
      {"AnnounceEndpoint",
       [&](auto* c) {
         v1::AnnounceEndpointRequest q;
         q.set_device_id(device);
         return share->AnnounceEndpoint(c, q, &e);
       }},
      {"ValidateAccess", [&](auto* c) { v1::AccessGrant r; return share->ValidateAccess(c, {}, &r); }},
      {"Subscribe",
       [&](auto* c) {
         // For streams the status arrives only after reading to the end, so each stream is drained
         // and then Finish returns how it ended.
         auto s = message->Subscribe(c, {});
         v1::Message m;
         while (s->Read(&m)) {
         }
         return s->Finish();
       }},
      {"Signal.Connect",
       [&](auto* c) {
         c->AddMetadata("x-device-id", device);
         auto s = signal->Connect(c);
         v1::SignalEnvelope m;
         while (s->Read(&m)) {
         }
         return s->Finish();
       }},
      {"Relay.Listen",
       [&](auto* c) {
         v1::RelayListenRequest q;
         q.set_device_id(device);
         auto s = relay->Listen(c, q);
         v1::RelayDial m;
         while (s->Read(&m)) {
         }
         return s->Finish();
       }},
      {"Relay.Connect",
       [&](auto* c) {
         c->AddMetadata("x-relay-target", device);
         auto s = relay->Connect(c);
         v1::RelayChunk m;
         while (s->Read(&m)) {
         }
         return s->Finish();
       }},
  };
  for (const auto& [name, call] : calls) {
    // Four cases: no header, a bare scheme, a token the server never issued, and a scheme other
    // than Bearer.
    for (const char* header : {"", "Bearer ", "Bearer not-a-token", "Basic abc"}) {
      grpc::ClientContext c;
      // A 20-second deadline ends any stream the server leaves open with DEADLINE_EXCEEDED. That
      // fails the expectation instead of hanging the test.
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      // The empty case sends no authorization header at all.
      if (*header) c.AddMetadata("authorization", header);
      EXPECT_EQ(call(&c).error_code(), grpc::StatusCode::UNAUTHENTICATED) << name << " with " << Quote(header);
    }
  }
}

TEST_F(AuthTest, SqlLookingNamesAreStoredAndFoundAsText) {
  const std::string evil = "x'); DROP TABLE users;--";
  User a = NewUser(evil);
  User b = NewUser("robert%_");
  EXPECT_TRUE(Login(evil, "pw-" + evil).ok());
  v1::UpdateProfileRequest up;
  up.set_display_name("\" OR 1=1 --");
  v1::Empty e;
  // The display name is set to SQL-looking text so the search below can match on it.
  ASSERT_TRUE(a.auth->UpdateProfile(a.Ctx().get(), up, &e).ok());
  // b does the searching. The lambda returns the usernames found, in the server's order.
  auto search = [&](const std::string& q) {
    v1::SearchUserRequest r;
    r.set_query(q);
    v1::SearchUserResponse resp;
    EXPECT_TRUE(b.social->SearchUser(b.Ctx().get(), r, &resp).ok());
    std::vector<std::string> names;
    for (auto& u : resp.users()) names.push_back(u.username());
    return names;
  };
  // This matches text in the username itself.
  EXPECT_EQ(search("DROP TABLE"), std::vector<std::string>{evil});
  // This matches a's display name, yet the username is what comes back, so search looks at display
  // names too.
  EXPECT_EQ(search("OR 1=1"), std::vector<std::string>{evil});
  EXPECT_EQ(search("' OR '1'='1"), std::vector<std::string>{});
  // Wildcards are letters like any other.
  EXPECT_EQ(search("%"), std::vector<std::string>{});
  auto self = [&](const User& u) {
    v1::SearchUserRequest r;
    r.set_query("%_");
    v1::SearchUserResponse resp;
    // The status is ignored; only the number of users found counts.
    u.social->SearchUser(u.Ctx().get(), r, &resp);
    return resp.users_size();
  };
  // From a, "%_" finds only b's "robert%_". If it acted as a LIKE pattern it would match every
  // other user.
  EXPECT_EQ(self(a), 1);
  v1::MyProfile p;
  ASSERT_TRUE(a.auth->GetMyProfile(a.Ctx().get(), {}, &p).ok());
  EXPECT_EQ(p.username(), evil);
  EXPECT_EQ(p.display_name(), "\" OR 1=1 --");
}

TEST_F(AuthTest, CodesGoToTheOutboxAndNeverToTheLog) {
  User u = NewUser("gus");
  ASSERT_TRUE(SendCode("13800000030", "register").ok());
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok());
  // NewUser's registration already put one line in the outbox, so two sends here make the count
  // three.
  size_t before = srv->Outbox().size();
  // An unknown phone gets the same success as a known one, so the answer does not reveal
  // registration.
  EXPECT_TRUE(SendCode("13899999999", "reset").ok()) << "unknown phone answers success";
  EXPECT_EQ(srv->Outbox().size(), before) << "and sends nothing";
  EXPECT_EQ(SendCode("13800000030", "login").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(SendCode("not a phone", "register").error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  auto lines = srv->Outbox();
  // Lines are in send order: NewUser's register code, then the free phone's register code, then
  // gus's reset code.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].phone, "13800000030");
  EXPECT_EQ(lines[1].purpose, "register");
  EXPECT_EQ(lines[2].purpose, "reset");
  for (auto& l : lines) {
    EXPECT_EQ(l.code.size(), 6u);
    // Each code is six characters, all decimal digits.
    EXPECT_EQ(l.code.find_first_not_of("0123456789"), std::string::npos);
    // The stored time must be a plausible Unix time in seconds, not zero or a small counter.
    EXPECT_GT(l.at, 1600000000);
    // No code text may appear anywhere in the server log.
    EXPECT_EQ(srv->log().find(l.code), std::string::npos);
  }
  struct stat st{};
  ASSERT_EQ(stat((srv->data_dir() + "/sms-outbox.jsonl").c_str(), &st), 0);
  // The outbox file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuthTest, ResetPasswordChangesItAndEndsOldSessions) {
  User u = NewUser("hal");
  ASSERT_TRUE(ResetWithNewCode(u.a.phone, "brand-new").ok());
  EXPECT_FALSE(Login("hal", "pw-hal").ok());
  EXPECT_TRUE(Login("hal", "brand-new").ok());
  v1::MyProfile p;
  // The token from before the reset no longer authenticates, even on a plain profile read.
  EXPECT_EQ(u.auth->GetMyProfile(u.Ctx().get(), {}, &p).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// Reads a stream to its end on a thread of its own; the future holds how it
// ended.
template <class M, class S>
std::future<grpc::Status> EndOf(S* stream) {
  // std::launch::async forces a new thread, so the reading starts now rather than at get(). The
  // caller must keep the stream and its context alive until the future is ready.
  return std::async(std::launch::async, [stream] {
    M m;
    while (stream->Read(&m)) {
    }
    return stream->Finish();
  });
}

TEST_F(AuthTest, ResetEndsTheStreamsOfOldSessionsAndNewSessionsStream) {
  User u = NewUser("ola");
  User friend_ = NewUser("pia");
  Befriend(u, friend_);
  std::string dev = Device(u, 'o');
  // Each context is heap-held so it keeps a fixed address while its stream uses it. The 30-second
  // deadline stops old and new streams from hanging the test.
  auto bounded = [&](const std::string& token) {
    auto c = std::make_unique<grpc::ClientContext>();
    Authorize(*c, token);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  };
  auto sub_ctx = bounded(u.a.token);
  auto sub = u.message->Subscribe(sub_ctx.get(), {});
  // Each stream is made sure to be open before the reset. A stream opened afterwards would test a
  // refused new call, not the ending of a live one.
  sub->WaitForInitialMetadata();
  auto sig_ctx = bounded(u.a.token);
  sig_ctx->AddMetadata("x-device-id", dev);
  auto sig = u.signal->Connect(sig_ctx.get());
  sig->WaitForInitialMetadata();
  auto lis_ctx = bounded(u.a.token);
  v1::RelayListenRequest lq;
  lq.set_device_id(dev);
  auto lis = u.relay->Listen(lis_ctx.get(), lq);
  lis->WaitForInitialMetadata();
  // Readers start only after all three streams are open. Each one finishes when the server ends
  // its stream.
  auto sub_end = EndOf<v1::Message>(sub.get());
  auto sig_end = EndOf<v1::SignalEnvelope>(sig.get());
  auto lis_end = EndOf<v1::RelayDial>(lis.get());

  ASSERT_TRUE(ResetWithNewCode(u.a.phone, "after-reset").ok());
  const std::vector<std::pair<const char*, std::future<grpc::Status>*>> ends = {
      {"Subscribe", &sub_end}, {"Signal.Connect", &sig_end}, {"Relay.Listen", &lis_end}};
  for (const auto& [name, end] : ends) {
    // Ready within 20 seconds means the server closed the stream on its own, well before the
    // 30-second deadline.
    ASSERT_EQ(end->wait_for(std::chrono::seconds(20)), std::future_status::ready) << name << " still open";
    EXPECT_EQ(end->get().error_code(), grpc::StatusCode::UNAUTHENTICATED) << name;
  }

  v1::AuthResponse fresh;
  ASSERT_TRUE(Login("ola", "after-reset", &fresh).ok());
  auto new_sub_ctx = bounded(fresh.token());
  auto new_sub = u.message->Subscribe(new_sub_ctx.get(), {});
  new_sub->WaitForInitialMetadata();
  auto new_sig_ctx = bounded(fresh.token());
  new_sig_ctx->AddMetadata("x-device-id", dev);
  auto new_sig = u.signal->Connect(new_sig_ctx.get());
  new_sig->WaitForInitialMetadata();
  v1::SendMessageRequest m;
  m.set_target_type(v1::TARGET_USER);
  m.set_target_id(u.id());
  m.set_body("still here?");
  v1::SendMessageResponse sent;
  ASSERT_TRUE(friend_.message->SendMessage(friend_.Ctx().get(), m, &sent).ok());
  v1::Message got;
  // Read blocks until the message arrives, or returns false at the 30-second deadline.
  ASSERT_TRUE(new_sub->Read(&got)) << "the new session's subscription delivers (30 s bound)";
  EXPECT_EQ(got.body(), "still here?");
  // Cancelling ends the new streams so the test can finish. The signal stream's status is
  // collected and then discarded.
  new_sub_ctx->TryCancel();
  new_sig_ctx->TryCancel();
  (void)new_sig->Finish();
}

TEST_F(AuthTest, ProfileAndDevices) {
  User u = NewUser("ivy");
  v1::UpdateProfileRequest up;
  // Non-ASCII text must come back byte for byte.
  up.set_display_name("Ivy 艾薇");
  up.set_description("hello");
  v1::Empty e;
  ASSERT_TRUE(u.auth->UpdateProfile(u.Ctx().get(), up, &e).ok());
  v1::SetAvatarRequest av;
  // The length is passed explicitly, so exactly these six bytes are stored, including the control
  // characters.
  av.set_avatar(std::string("\x89PNG\r\n", 6));
  ASSERT_TRUE(u.auth->SetAvatar(u.Ctx().get(), av, &e).ok());
  // (256 << 10) + 1 = 262,145 bytes, one byte over 256 KiB.
  av.set_avatar(std::string((256 << 10) + 1, 'x'));
  EXPECT_EQ(u.auth->SetAvatar(u.Ctx().get(), av, &e).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  v1::MyProfile p;
  ASSERT_TRUE(u.auth->GetMyProfile(u.Ctx().get(), {}, &p).ok());
  EXPECT_EQ(p.user_id(), u.id());
  EXPECT_EQ(p.display_name(), "Ivy 艾薇");
  EXPECT_EQ(p.description(), "hello");
  EXPECT_EQ(p.phone(), u.a.phone);
  EXPECT_EQ(p.avatar(), std::string("\x89PNG\r\n", 6));

  std::string d1 = Device(u, 'k');
  // Device derives its key from the fill character, so the same character gives the same key and
  // therefore the same id.
  EXPECT_EQ(Device(u, 'k'), d1) << "the same key keeps its id";
  EXPECT_NE(Device(u, 'm'), d1);
  v1::RegisterDeviceRequest bad;
  bad.set_ed25519_pubkey("short");
  v1::RegisterDeviceResponse r;
  EXPECT_EQ(u.auth->RegisterDevice(u.Ctx().get(), bad, &r).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(AuthTest, UsernamesAreUniqueAndChecked) {
  NewUser("jon");
  ASSERT_TRUE(SendCode("13800000040", "register").ok());
  std::string code = Code("13800000040", "register");
  EXPECT_EQ(Register("jon", "13800000040", code).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  // Refused names: empty, a leading space, a slash, a backslash, '@' and a tab.
  for (const char* bad : {"", " jon2", "a/b", "a\\b", "a@b", "tab\there"}) {
    EXPECT_EQ(Register(bad, "13800000040", code).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << Quote(bad);
  }
  // After the taken-name and bad-name refusals, the same code still registers, so those checks run
  // before the code is spent.
  EXPECT_TRUE(Register("jon2", "13800000040", code).ok()) << "refusals before the code check keep it";
}

}  // namespace
}  // namespace kelpa::testing
