// Limits against guessing and flooding: verification codes and logins.
#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "server/tests/fixture.h"
#include "server/tests/sources.h"
#include "server/tests/sql.h"
#include "server/tests/wait.h"
#include "shared/identity/login_proof.h"

namespace kelpa::testing {
namespace {

using std::chrono::milliseconds;

class LimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    auth = v1::AuthService::NewStub(srv->Channel());
  }

  grpc::Status SendCode(const std::string& phone, const std::string& purpose) {
    return SendSmsCode(*auth, phone, purpose);
  }
  grpc::Status Register(const std::string& name, const std::string& phone, const std::string& code) {
    return kelpa::testing::Register(*auth, name, "pw-" + name, phone, code);
  }
  grpc::Status Reset(const std::string& phone, const std::string& code) {
    return ResetPassword(*auth, phone, code, "new-" + code);
  }
  grpc::Status Login(const std::string& name, const std::string& password) {
    return kelpa::testing::Login(*auth, name, password);
  }
  // A login that carries a device proof ("" for none).
  static grpc::Status LoginWith(v1::AuthService::Stub& stub, const std::string& name, const std::string& password,
                                const std::string& proof) {
    v1::LoginRequest r;
    r.set_username(name);
    r.set_password(password);
    v1::AuthResponse resp;
    grpc::ClientContext c;
    if (!proof.empty()) c.AddMetadata(identity::kLoginProofKey, proof);
    return stub.Login(&c, r, &resp);
  }
  // A new device key, registered to the user.
  static identity::KeyPair OwnDevice(const User& u) {
    auto kp = identity::Generate();
    EXPECT_TRUE(kp.ok());
    v1::RegisterDeviceRequest req;
    req.set_device_name("laptop");
    req.set_ed25519_pubkey(kp->Public);
    req.set_platform("linux");
    v1::RegisterDeviceResponse resp;
    EXPECT_TRUE(u.auth->RegisterDevice(u.Ctx().get(), req, &resp).ok());
    return *kp;
  }
  static std::string Proof(const identity::KeyPair& kp, const std::string& name, int64_t age_seconds = 0) {
    auto p = identity::LoginProof(kp, name, static_cast<int64_t>(std::time(nullptr)) - age_seconds);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : "";
  }
  std::string Code(const std::string& phone, const std::string& purpose) {
    auto c = srv->LatestCode(phone, purpose);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : "";
  }
  size_t OutboxFor(const std::string& phone) {
    size_t n = 0;
    for (auto& l : srv->Outbox()) n += l.phone == phone;
    return n;
  }
  // Moves every issued code a minute and a second into the past.
  void PassAMinute() { ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE sms_codes SET issued_unix = issued_unix - 61"), ""); }
  static std::string Wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  std::unique_ptr<v1::AuthService::Stub> auth;
};

TEST_F(LimitsTest, OnePhoneGetsAtMostTenCodesADayAndOneAMinute) {
  const std::string phone = "13700000001";
  ASSERT_TRUE(SendCode(phone, "register").ok());
  grpc::Status again = SendCode(phone, "register");
  EXPECT_EQ(again.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "within 60 seconds";
  EXPECT_NE(again.error_message().find("60 seconds"), std::string::npos) << again.error_message();
  EXPECT_EQ(OutboxFor(phone), 1u);
  int issued = 1;
  for (int i = 1; i < 11; i++) {
    PassAMinute();
    grpc::Status st = SendCode(phone, i % 2 ? "register" : "reset");
    if (st.ok()) {
      issued++;
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    }
  }
  EXPECT_EQ(issued, 10);
  // The reset codes went to no account, so the outbox holds the register ones.
  EXPECT_EQ(OutboxFor(phone), 6u);
  PassAMinute();
  EXPECT_EQ(SendCode(phone, "register").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(OutboxFor(phone), 6u) << "a refusal writes nothing";
}

TEST_F(LimitsTest, UnknownAndKnownPhonesAreLimitedAlike) {
  User u = NewUser("kay");
  for (const std::string& phone : {u.a.phone, std::string("13700000002")}) {
    EXPECT_TRUE(SendCode(phone, "reset").ok()) << phone;
    EXPECT_EQ(SendCode(phone, "reset").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << phone;
  }
  EXPECT_EQ(OutboxFor("13700000002"), 0u);
}

TEST_F(LimitsTest, ANewCodeReplacesTheOldOne) {
  const std::string phone = "13700000003";
  ASSERT_TRUE(SendCode(phone, "register").ok());
  std::string first = Code(phone, "register");
  std::string second;
  // Two codes may happen to be equal; ask until they differ (bounded).
  for (int i = 0; i < 5 && (second.empty() || second == first); i++) {
    PassAMinute();
    ASSERT_TRUE(SendCode(phone, "register").ok());
    second = Code(phone, "register");
  }
  ASSERT_NE(first, second);
  EXPECT_EQ(Register("lee", phone, first).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Register("lee", phone, second).ok());
}

TEST_F(LimitsTest, FiveWrongGuessesEndTheCodeAndANewCodeDoesNotClearThem) {
  User u = NewUser("max");
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok());
  std::string code = Code(u.a.phone, "reset");
  EXPECT_EQ(Reset(u.a.phone, Wrong(code)).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Reset(u.a.phone, code).ok()) << "a right code after a wrong one, under the limit";

  PassAMinute();
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok());
  code = Code(u.a.phone, "reset");
  for (int i = 0; i < 4; i++) EXPECT_FALSE(Reset(u.a.phone, Wrong(code)).ok());
  PassAMinute();
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok()) << "four wrong guesses still allow a new code";
  code = Code(u.a.phone, "reset");
  EXPECT_FALSE(Reset(u.a.phone, Wrong(code)).ok()) << "the fifth, counted across codes";
  EXPECT_EQ(Reset(u.a.phone, code).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "the live code ended";
  PassAMinute();
  size_t before = OutboxFor(u.a.phone);
  grpc::Status st = SendCode(u.a.phone, "reset");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(st.error_message().find("wrong verification codes"), std::string::npos) << st.error_message();
  EXPECT_EQ(OutboxFor(u.a.phone), before);
  // Registration codes of the phone are counted apart.
  EXPECT_EQ(SendCode(u.a.phone, "register").error_code(), grpc::StatusCode::OK);
}

class LimitsPerSource : public LimitsTest {
 protected:
  LimitsPerSource() { options.args = {"--sms-per-source-hour", "3"}; }
};

TEST_F(LimitsPerSource, OneAddressAsksForALimitedNumberOfCodes) {
  std::vector<grpc::StatusCode> got;
  for (int i = 0; i < 5; i++) {
    got.push_back(SendSmsCode(*auth, "1360000000" + std::to_string(i), "register").error_code());
  }
  using C = grpc::StatusCode;
  EXPECT_EQ(got, (std::vector<C>{C::OK, C::OK, C::OK, C::RESOURCE_EXHAUSTED, C::RESOURCE_EXHAUSTED}));
  EXPECT_EQ(srv->Outbox().size(), 3u);
}

TEST_F(LimitsTest, WrongPasswordsSlowDownLoginsAndTheOwnerStillGetsIn) {
  NewUser("ned");
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::Status held = Login("ned", "pw-ned");
  EXPECT_EQ(held.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "even the right password waits";
  EXPECT_EQ(held.error_message(), "too many failed logins; try again in 1 second");
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Login("ned", "pw-ned").error_message(), "too many failed logins; try again in 2 seconds")
      << "the delay doubles";
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(Login("ned", "pw-ned").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(Login("ned", "pw-ned").ok());
  EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED) << "success cleared the count";

  // A name without an account is treated the same, so the delay tells nothing.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login("nobody", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Login("nobody", "guess").error_message(), "too many failed logins; try again in 1 second");
}

TEST_F(LimitsTest, GuessesFromManyAddressesShareOneLimitPerAccount) {
  User amy = NewUser("amy");
  identity::KeyPair device = OwnDevice(amy);
  SourceRelay relay(srv->addr());
  constexpr int kAddresses = 40, kGuesses = 5;
  int checked = 0, held = 0;
  std::string wait;
  auto start = std::chrono::steady_clock::now();
  for (int a = 0; a < kAddresses; a++) {
    std::string via = relay.Via("127.0.0." + std::to_string(10 + a));
    ASSERT_FALSE(via.empty());
    auto stub = v1::AuthService::NewStub(srv->ChannelTo(via));
    for (int g = 0; g < kGuesses; g++) {
      grpc::Status st = kelpa::testing::Login(*stub, "amy", "guess-" + std::to_string(a) + "-" + std::to_string(g));
      if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        checked++;
      } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        held++;
        wait = st.error_message();
      } else {
        ADD_FAILURE() << st.error_message();
      }
    }
  }
  double attack_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ten free, then one each time a doubling delay ends: reaching twenty
  // would take the attack over a quarter of an hour.
  EXPECT_GE(checked, 10);
  EXPECT_LT(checked, 20) << "guesses checked from " << kAddresses << " addresses";
  EXPECT_EQ(checked + held, kAddresses * kGuesses);

  // The owner on her registered device, from yet another address.
  auto own = v1::AuthService::NewStub(srv->ChannelTo(relay.Via("127.0.0.200")));
  start = std::chrono::steady_clock::now();
  grpc::Status in = LoginWith(*own, "amy", "pw-amy", Proof(device, "amy"));
  double owner_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(in.ok()) << in.error_message();
  // Without the device her right password waits like a guess, until a
  // reset, which proves her phone, lets her in from anywhere again.
  EXPECT_EQ(kelpa::testing::Login(*own, "amy", "pw-amy").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_TRUE(SendCode(amy.a.phone, "reset").ok());
  ASSERT_TRUE(ResetPassword(*auth, amy.a.phone, Code(amy.a.phone, "reset"), "new-amy").ok());
  EXPECT_TRUE(kelpa::testing::Login(*own, "amy", "new-amy").ok());
  std::cout << "[ figures  ] " << kAddresses * kGuesses << " wrong guesses from " << kAddresses << " addresses in "
            << attack_s << " s: " << checked << " checked, " << held << " held back (\"" << wait
            << "\"); at the 20-minute cap " << 3600 / 1200 << " guesses an hour; the owner's device got in with "
            << owner_s << " s for the whole call, no delay\n";
}

TEST_F(LimitsTest, GuessesMadeAtOnceAreCountedBeforeTheyAreChecked) {
  NewUser("bea");
  constexpr int kAtOnce = 32;
  std::vector<std::future<grpc::StatusCode>> guesses;
  for (int i = 0; i < kAtOnce; i++) {
    guesses.push_back(std::async(std::launch::async, [&] { return Login("bea", "guess").error_code(); }));
  }
  int checked = 0;
  for (auto& g : guesses) {
    grpc::StatusCode c = g.get();
    checked += c == grpc::StatusCode::UNAUTHENTICATED;
    if (c != grpc::StatusCode::UNAUTHENTICATED) EXPECT_EQ(c, grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  EXPECT_EQ(checked, 5) << "of " << kAtOnce << " made at once, only the free failures were checked";

  // A held-back call is answered at once, not after the hashing work queued
  // before it (other names' attempts, let through). Two more failures, each
  // as a delay ends, make the delay 4 seconds.
  for (int i = 0; i < 2; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(1 << i) + milliseconds(100));
    ASSERT_EQ(Login("bea", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  constexpr int kQueued = 24;
  std::atomic<int> done{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < kQueued; i++) {
    queued.push_back(std::async(std::launch::async, [&, i] {
      (void)Login("someone-" + std::to_string(i), "guess");
      done++;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return done > 0; }, std::chrono::seconds(60))) << "no queued attempt ended in 60 s";
  EXPECT_EQ(Login("bea", "pw-bea").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  int pending = kQueued - done;
  EXPECT_GE(pending, kQueued / 3) << "the held-back call was answered only after the queued ones";
  for (auto& q : queued) q.get();
}

TEST_F(LimitsTest, AGuesserBehindTheOwnersAddressDoesNotKeepHerDeviceOut) {
  User cat = NewUser("cat");
  identity::KeyPair device = OwnDevice(cat);
  identity::KeyPair other = *identity::Generate();
  int attacker_checked = 0, plain_in = 0, device_in = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    // The guesser shares her address (this test's connection) and guesses
    // as soon as the delay ends.
    std::string wait;
    for (int i = 0; i < 10; i++) {
      grpc::Status st = Login("cat", "guess");
      if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        wait = st.error_message();
        break;
      }
      attacker_checked++;
    }
    ASSERT_FALSE(wait.empty()) << "the guesser was never held back";
    plain_in += Login("cat", "pw-cat").ok();
    grpc::Status in = LoginWith(*auth, "cat", "pw-cat", Proof(device, "cat"));
    EXPECT_TRUE(in.ok()) << "round " << round << ": " << in.error_message();
    device_in += in.ok();
    EXPECT_EQ(Login("cat", "guess").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "her login freed nobody";
    // Proofs that prove nothing change nothing.
    for (const std::string& bad : {Proof(device, "dan"), Proof(device, "cat", 600), Proof(device, "cat", -600),
                                   Proof(other, "cat"), std::string("garbage"),
                                   Proof(device, "cat").substr(0, 64) + ".1." + std::string(128, '0')}) {
      EXPECT_EQ(LoginWith(*auth, "cat", "pw-cat", bad).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
          << Quote(bad);
    }
    int secs = std::stoi(wait.substr(wait.rfind("in ") + 3));
    std::this_thread::sleep_for(std::chrono::seconds(secs) + milliseconds(100));
  }
  EXPECT_EQ(plain_in, 0);
  EXPECT_EQ(device_in, kRounds);
  std::cout << "[ figures  ] guesser on her address: " << attacker_checked << " guesses checked over " << kRounds
            << " delays, held back between; her right password: " << plain_in << " of " << kRounds
            << " in without her device, " << device_in << " of " << kRounds << " on her device\n";
}

// Chat data: sizes and a quota per user, checked by the server itself.
class ChatLimits : public ServerTest {
 protected:
  // Long enough that no step of a test outlasts it (the sweep runs every
  // 10 s); a test ages an upload itself with AgeUpload.
  ChatLimits() { options.args = {"--attachment-quota-mib", "20", "--unsent-attachment-seconds", "20"}; }
  void AgeUpload(const std::string& id) {
    ASSERT_EQ(RunSql(srv->data_dir(),
                     "UPDATE attachments SET created_unix = created_unix - 3600 WHERE id = '" + id + "'"),
              "");
  }

  static grpc::Status Upload(const User& u, size_t size, std::string* id = nullptr) {
    v1::UploadAttachmentRequest r;
    r.set_data(std::string(size, 'a'));
    r.set_file_name("f.bin");
    v1::UploadAttachmentResponse resp;
    grpc::Status st = u.message->UploadAttachment(u.Ctx().get(), r, &resp);
    if (id) *id = resp.attachment_id();
    return st;
  }
  static grpc::Status Send(const User& from, const User& to, const std::string& body, const std::string& attachment) {
    v1::SendMessageRequest m;
    m.set_target_type(v1::TARGET_USER);
    m.set_target_id(to.id());
    m.set_body(body);
    if (!attachment.empty()) {
      m.set_type("file");
      m.set_attachment_id(attachment);
    }
    v1::SendMessageResponse resp;
    return from.message->SendMessage(from.Ctx().get(), m, &resp);
  }
  static grpc::StatusCode Download(const User& u, const std::string& id) {
    v1::DownloadAttachmentRequest r;
    r.set_attachment_id(id);
    v1::DownloadAttachmentResponse resp;
    return u.message->DownloadAttachment(u.Ctx().get(), r, &resp).error_code();
  }
};

TEST_F(ChatLimits, OversizedAttachmentsAndBodiesAreRefused) {
  User a = NewUser("oto"), b = NewUser("pam");
  Befriend(a, b);
  grpc::Status big = Upload(a, (16 << 20) + 1);
  EXPECT_EQ(big.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(big.error_message(), "attachment is larger than 16 MiB");
  EXPECT_EQ(Upload(a, 40 << 20).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "refused before it is read";
  std::string id;
  ASSERT_TRUE(Upload(a, 16 << 20, &id).ok()) << "16 MiB exactly is fine";
  EXPECT_TRUE(Send(a, b, "", id).ok());
  grpc::Status body = Send(a, b, std::string((64 << 10) + 1, 'x'), "");
  EXPECT_EQ(body.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(body.error_message(), "message body is larger than 64 KiB");
  EXPECT_TRUE(Send(a, b, std::string(64 << 10, 'x'), "").ok());
}

TEST_F(ChatLimits, AUserOverQuotaIsRefusedAndUnsentUploadsGoAway) {
  User a = NewUser("quin"), b = NewUser("rae");
  Befriend(a, b);
  std::string sent, unsent;
  ASSERT_TRUE(Upload(a, 12 << 20, &sent).ok());
  ASSERT_TRUE(Send(a, b, "", sent).ok());
  ASSERT_TRUE(Upload(a, 6 << 20, &unsent).ok());
  grpc::Status over = Upload(a, 4 << 20);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error_message(), "attachment storage quota of 20 MiB is used up");
  EXPECT_TRUE(Upload(b, 4 << 20).ok()) << "the quota is per user";

  AgeUpload(unsent);
  AgeUpload(sent);
  EXPECT_TRUE(Eventually([&] { return Download(a, unsent) == grpc::StatusCode::NOT_FOUND; }, std::chrono::seconds(60)))
      << "the old upload no message refers to was not removed within 60 s";
  EXPECT_EQ(Download(b, sent), grpc::StatusCode::OK) << "a sent one stays";
  EXPECT_TRUE(Upload(a, 4 << 20).ok()) << "the removed upload no longer counts";
}

}  // namespace
}  // namespace kelpa::testing
