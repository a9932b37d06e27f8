// Limits against guessing and flooding: verification codes and logins.
#include <algorithm>
#include <atomic>
#include <cctype>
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
  // A proof for this server, or for the one whose fingerprint is given.
  std::string Proof(const identity::KeyPair& kp, const std::string& name, int64_t age_seconds = 0,
                    const std::string& server_fp = "") {
    auto p = identity::LoginProof(kp, server_fp.empty() ? srv->fingerprint() : server_fp, name,
                                  static_cast<int64_t>(std::time(nullptr)) - age_seconds);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : "";
  }
  // A stub whose calls come from `ip`.
  std::unique_ptr<v1::AuthService::Stub> From(SourceRelay& relay, const std::string& ip) {
    std::string via = relay.Via(ip);
    EXPECT_FALSE(via.empty()) << ip;
    return v1::AuthService::NewStub(srv->ChannelTo(via));
  }
  // Wrong guesses at the name's password from new addresses in three
  // networks until every one of them is held back; how many were checked.
  int HoldBack(SourceRelay& relay, const std::string& name) {
    int checked = 0;
    hosts_++;
    for (int net = 0; net < 3; net++) {
      auto stub = From(relay, "127.0." + std::to_string(101 + net) + "." + std::to_string(hosts_));
      for (int i = 0; i < 12; i++) {
        grpc::Status st = kelpa::testing::Login(*stub, name, "guess");
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) break;
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
        checked++;
      }
    }
    return checked;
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
  int hosts_ = 100;
};

// A delay, once it holds, holds for the rest of the test however slow the
// machine: the first one is an hour.
class LongDelays : public LimitsTest {
 protected:
  LongDelays() { options.args = {"--login-base-delay-seconds", "3600"}; }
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

TEST_F(LimitsTest, ThreeWrongGuessesEndACodeAndNeverStopANewOne) {
  User u = NewUser("max");
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok());
  std::string code = Code(u.a.phone, "reset");
  for (int i = 0; i < 2; i++) EXPECT_EQ(Reset(u.a.phone, Wrong(code)).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Reset(u.a.phone, code).ok()) << "a right code after two wrong ones";

  // Guesses with no live code count for nothing.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(Reset(u.a.phone, Wrong(code)).ok());
  for (int round = 0; round < 3; round++) {
    PassAMinute();
    size_t before = OutboxFor(u.a.phone);
    ASSERT_TRUE(SendCode(u.a.phone, "reset").ok()) << "round " << round << ": wrong guesses never stop a new code";
    EXPECT_EQ(OutboxFor(u.a.phone), before + 1);
    code = Code(u.a.phone, "reset");
    for (int i = 0; i < 3; i++) EXPECT_FALSE(Reset(u.a.phone, Wrong(code)).ok());
    EXPECT_EQ(Reset(u.a.phone, code).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "the third ended the code";
  }
  PassAMinute();
  ASSERT_TRUE(SendCode(u.a.phone, "reset").ok());
  EXPECT_TRUE(Reset(u.a.phone, Code(u.a.phone, "reset")).ok());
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

// Delays that start at 5 seconds: long beside a guess's hashing on a busy
// machine, short enough to wait out.
class ShortDelays : public LimitsTest {
 protected:
  static constexpr int kBase = 5;
  ShortDelays() { options.args = {"--login-base-delay-seconds", std::to_string(kBase)}; }
  // The seconds a held-back login was told to wait; -1 when it was not.
  static int WaitSecs(const grpc::Status& st) {
    const std::string prefix = "too many failed logins; try again in ";
    const std::string& m = st.error_message();
    if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || m.rfind(prefix, 0) != 0 ||
        m.size() <= prefix.size() || !std::isdigit(static_cast<unsigned char>(m[prefix.size()])))
      return -1;
    size_t end = 0;
    int secs = std::stoi(m.substr(prefix.size()), &end);
    std::string unit = m.substr(prefix.size() + end);
    return unit == (secs == 1 ? " second" : " seconds") ? secs : -1;
  }
};

TEST_F(ShortDelays, WrongPasswordsSlowDownLoginsAndTheOwnerStillGetsIn) {
  NewUser("ned");
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::Status held = Login("ned", "pw-ned");
  int first = WaitSecs(held);
  EXPECT_GE(first, 1) << "even the right password waits: " << held.error_message();
  EXPECT_LE(first, kBase) << held.error_message();
  std::this_thread::sleep_for(std::chrono::seconds(first) + milliseconds(100));
  EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::Status doubled = Login("ned", "pw-ned");
  int second = WaitSecs(doubled);
  EXPECT_GT(second, kBase) << "the delay doubles: " << doubled.error_message();
  EXPECT_LE(second, 2 * kBase) << doubled.error_message();
  EXPECT_EQ(Login("ned", "pw-ned").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  std::this_thread::sleep_for(std::chrono::seconds(std::max(second, 0)) + milliseconds(100));
  EXPECT_TRUE(Login("ned", "pw-ned").ok());
  EXPECT_EQ(Login("ned", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED) << "success cleared the count";

  // A name without an account is treated the same, so the delay tells nothing.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Login("nobody", "guess").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  grpc::Status nobody = Login("nobody", "guess");
  EXPECT_GE(WaitSecs(nobody), 1) << nobody.error_message();
  EXPECT_LE(WaitSecs(nobody), kBase) << nobody.error_message();
}

TEST_F(LongDelays, GuessesFromManyAddressesShareOneLimitPerAccount) {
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
  // Ten free, then one each time a doubling delay ends (the first is an
  // hour here; at one second, reaching twenty would take the attack over a
  // quarter of an hour).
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

TEST_F(LongDelays, GuessesMadeAtOnceAreCountedBeforeTheyAreChecked) {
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
    if (c != grpc::StatusCode::UNAUTHENTICATED) {
      EXPECT_EQ(c, grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  EXPECT_EQ(checked, 5) << "of " << kAtOnce << " made at once, only the free failures were checked";

  // A held-back call is answered at once, not after the hashing work queued
  // before it (other names' attempts, let through). The delay is an hour,
  // so it still holds however long that work takes.
  // One address may queue only a few attempts: the queued ones come from
  // three.
  constexpr int kQueued = 24;
  SourceRelay relay(srv->addr());
  std::vector<std::unique_ptr<v1::AuthService::Stub>> from;
  for (int a = 0; a < 3; a++) from.push_back(From(relay, "127.0.0." + std::to_string(30 + a)));
  std::atomic<int> done{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < kQueued; i++) {
    queued.push_back(std::async(std::launch::async, [&, i] {
      (void)kelpa::testing::Login(*from[i % 3], "someone-" + std::to_string(i), "guess");
      done++;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return done > 0; }, std::chrono::seconds(60))) << "no queued attempt ended in 60 s";
  EXPECT_EQ(Login("bea", "pw-bea").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  int pending = kQueued - done;
  EXPECT_GE(pending, kQueued / 3) << "the held-back call was answered only after the queued ones";
  for (auto& q : queued) q.get();
}

TEST_F(LongDelays, AGuesserBehindTheOwnersAddressDoesNotKeepHerDeviceOut) {
  User cat = NewUser("cat");
  identity::KeyPair device = OwnDevice(cat);
  identity::KeyPair other = *identity::Generate();
  int attacker_checked = 0, plain_in = 0, device_in = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    // The guesser shares her address (this test's connection) and is held
    // back from the first round on.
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
                                   Proof(other, "cat"), Proof(device, "cat", 0, std::string(64, 'a')),
                                   std::string("garbage"),
                                   Proof(device, "cat").substr(0, 64) + ".1." + std::string(128, '0')}) {
      EXPECT_EQ(LoginWith(*auth, "cat", "pw-cat", bad).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
          << Quote(bad);
    }
  }
  EXPECT_EQ(plain_in, 0);
  EXPECT_EQ(device_in, kRounds);
  std::cout << "[ figures  ] guesser on her address: " << attacker_checked << " guesses checked, held back over "
            << kRounds << " rounds; her right password: " << plain_in << " of " << kRounds
            << " in without her device, " << device_in << " of " << kRounds << " on her device\n";
}

// What a caller sends is measured before it is counted, stored or hashed.
TEST_F(LongDelays, OversizedInputsAreRefusedBeforeAnythingIsKeptOrHashed) {
  User u = NewUser("ida");
  const std::string big(8 << 20, 'n');
  struct Case {
    const char* what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"8 MiB login name", [&] { return Login(big, "pw"); }, grpc::StatusCode::INVALID_ARGUMENT,
       "username is longer than 64 bytes"},
      {"65-byte login name", [&] { return Login(std::string(65, 'n'), "pw"); }, grpc::StatusCode::INVALID_ARGUMENT,
       "username is longer than 64 bytes"},
      {"8 MiB password", [&] { return Login("ida", big); }, grpc::StatusCode::INVALID_ARGUMENT,
       "password is longer than 1024 bytes"},
      {"8 MiB password at registration",
       [&] { return kelpa::testing::Register(*auth, "idb", big, "13700000090", "123456"); },
       grpc::StatusCode::INVALID_ARGUMENT, "password is longer than 1024 bytes"},
      {"8 MiB new password", [&] { return ResetPassword(*auth, u.a.phone, "123456", big); },
       grpc::StatusCode::INVALID_ARGUMENT, "new password is longer than 1024 bytes"},
      {"8 MiB code", [&] { return ResetPassword(*auth, u.a.phone, big, "new"); }, grpc::StatusCode::INVALID_ARGUMENT,
       "invalid or expired verification code"},
      {"8 MiB phone for a reset", [&] { return ResetPassword(*auth, big, "123456", "new"); },
       grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"8 MiB phone for a code", [&] { return SendCode(big, "reset"); }, grpc::StatusCode::INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; i++) {
      grpc::Status st = c.call();
      EXPECT_EQ(st.error_code(), c.code) << c.what << ": " << st.error_message();
      if (!c.message.empty()) {
        EXPECT_EQ(st.error_message(), c.message) << c.what;
      }
    }
  }
  EXPECT_TRUE(Login("ida", "pw-ida").ok()) << "none of it counted against the account";
}

class SmallLoginTable : public LimitsTest {
 protected:
  SmallLoginTable() { options.args = {"--login-base-delay-seconds", "3600", "--login-table-keys", "16"}; }
};

// The account's count is kept where names that are no account cannot push
// it out: "kept a day" holds under a flood of new names.
TEST_F(SmallLoginTable, UnknownNamesCannotFlushAnAccountsFailures) {
  NewUser("joy");
  SourceRelay relay(srv->addr());
  EXPECT_GE(HoldBack(relay, "joy"), 10);
  auto owner = From(relay, "127.0.120.1");
  ASSERT_EQ(kelpa::testing::Login(*owner, "joy", "pw-joy").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Four times the table's size in keys of names that are no account
  // (two a login), from addresses of their own.
  std::vector<std::thread> ghosts;
  for (int a = 0; a < 4; a++) {
    ghosts.emplace_back([&, a, stub = std::shared_ptr(From(relay, "127.0.130." + std::to_string(1 + a)))] {
      for (int i = 0; i < 8; i++) {
        grpc::Status st = kelpa::testing::Login(*stub, "ghost-" + std::to_string(a) + "-" + std::to_string(i), "x");
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
      }
    });
  }
  for (auto& g : ghosts) g.join();
  EXPECT_EQ(kelpa::testing::Login(*owner, "joy", "guess").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << "the account's failures were pushed out";
}

// A flood of logins from one address takes only its turns at the hashing
// queue: a right login from another network is served while the flood's
// share of the queue is still full.
TEST_F(LongDelays, AFloodFromOneAddressDoesNotHoldBackALoginFromElsewhere) {
  NewUser("kit");
  SourceRelay relay(srv->addr());
  constexpr int kFlooders = 48;
  std::vector<std::unique_ptr<v1::AuthService::Stub>> flood;
  for (int i = 0; i < 4; i++) flood.push_back(From(relay, "127.0.140.1"));
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFlooders; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        grpc::ClientContext c;
        c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        v1::LoginRequest r;
        r.set_username("flood-" + std::to_string(t) + "-" + std::to_string(i));
        r.set_password("guess");
        v1::AuthResponse resp;
        grpc::Status st = flood[t % flood.size()]->Login(&c, r, &resp);
        if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
          checked++;
        } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
                   st.error_message().find("at once") != std::string::npos) {
          busy++;
          std::this_thread::sleep_for(milliseconds(5));
        } else {
          other++;
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    });
  }
  bool full = Eventually([&] { return busy > 0 && checked > 0; }, std::chrono::seconds(60));
  int checked_before = checked;
  auto user = From(relay, "127.0.150.1");
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  v1::LoginRequest r;
  r.set_username("kit");
  r.set_password("pw-kit");
  v1::AuthResponse resp;
  grpc::Status in = user->Login(&c, r, &resp);
  int flood_served = checked - checked_before;
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(full) << "the flood never filled its share of the queue (60 s)";
  EXPECT_TRUE(in.ok()) << in.error_message();
  // Waiting its turn, it follows at most the flood's attempts already being
  // hashed and one more; behind the whole flood it would follow dozens.
  EXPECT_LT(flood_served, 16) << "flood attempts answered while the right login waited";
  std::cout << "[ figures  ] one-address flood of " << kFlooders << " callers: " << checked << " checked, " << busy
            << " refused at once, " << other << " failed otherwise; the right login from another network waited behind " << flood_served << "\n";
}

// A new machine has no device to prove: guessers from many networks keep
// her right password out, but her phone always gets her in.
TEST_F(LongDelays, ANewMachineLockedOutGetsInByAResetWhateverTheGuessers) {
  User amy = NewUser("amy");
  SourceRelay relay(srv->addr());
  EXPECT_GE(HoldBack(relay, "amy"), 10);
  auto owner = From(relay, "127.0.160.1");
  grpc::Status held = kelpa::testing::Login(*owner, "amy", "pw-amy");
  EXPECT_EQ(held.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "locked out";

  // She asks for a code; guessers kill it with wrong ones, which never stop
  // her from asking again.
  ASSERT_TRUE(SendSmsCode(*owner, amy.a.phone, "reset").ok());
  std::string first = Code(amy.a.phone, "reset");
  for (int net = 0; net < 3; net++) {
    auto guesser = From(relay, "127.0." + std::to_string(101 + net) + ".2");
    for (int i = 0; i < 4; i++) EXPECT_FALSE(ResetPassword(*guesser, amy.a.phone, Wrong(first), "mine").ok());
  }
  EXPECT_EQ(ResetPassword(*owner, amy.a.phone, first, "amy-new").error_code(), grpc::StatusCode::INVALID_ARGUMENT)
      << "the guessed-at code is dead";
  PassAMinute();
  ASSERT_TRUE(SendSmsCode(*owner, amy.a.phone, "reset").ok()) << "a new code all the same";
  ASSERT_TRUE(ResetPassword(*owner, amy.a.phone, Code(amy.a.phone, "reset"), "amy-new").ok());

  // The guessers go on at once; she still gets in from her network.
  HoldBack(relay, "amy");
  EXPECT_EQ(kelpa::testing::Login(*From(relay, "127.0.101.3"), "amy", "amy-new").error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED)
      << "elsewhere the account's delay holds";
  grpc::Status in = kelpa::testing::Login(*owner, "amy", "amy-new");
  EXPECT_TRUE(in.ok()) << in.error_message();
}

TEST_F(LongDelays, DevicesAreBoundedAndAResetEndsTheirStanding) {
  User eli = NewUser("eli");
  std::vector<identity::KeyPair> devices;
  for (int i = 0; i < 20; i++) devices.push_back(OwnDevice(eli));
  auto extra = identity::Generate();
  ASSERT_TRUE(extra.ok());
  v1::RegisterDeviceRequest req;
  req.set_device_name("one too many");
  req.set_ed25519_pubkey(extra->Public);
  v1::RegisterDeviceResponse resp;
  grpc::Status over = eli.auth->RegisterDevice(eli.Ctx().get(), req, &resp);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error_message(), "this account has 20 devices already; a password reset makes room for new ones");
  req.set_ed25519_pubkey(devices[3].Public);
  EXPECT_TRUE(eli.auth->RegisterDevice(eli.Ctx().get(), req, &resp).ok()) << "a device of the account again";

  SourceRelay relay(srv->addr());
  HoldBack(relay, "eli");
  auto elsewhere = From(relay, "127.0.170.1");
  EXPECT_TRUE(LoginWith(*elsewhere, "eli", "pw-eli", Proof(devices[0], "eli")).ok()) << "a device's proof stands";

  // A reset (from this test's network) ends every device's standing.
  ASSERT_TRUE(SendCode(eli.a.phone, "reset").ok());
  ASSERT_TRUE(ResetPassword(*auth, eli.a.phone, Code(eli.a.phone, "reset"), "eli-new").ok());
  HoldBack(relay, "eli");
  for (int d : {0, 5}) {
    EXPECT_EQ(LoginWith(*elsewhere, "eli", "eli-new", Proof(devices[d], "eli")).error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED)
        << "device " << d << " proves nothing until it logs in with the new password";
  }
  // Device 0 logs in with the new password where she can; its proofs count
  // again, the others' do not.
  ASSERT_TRUE(LoginWith(*auth, "eli", "eli-new", Proof(devices[0], "eli")).ok());
  EXPECT_TRUE(LoginWith(*elsewhere, "eli", "eli-new", Proof(devices[0], "eli")).ok());
  EXPECT_EQ(LoginWith(*elsewhere, "eli", "eli-new", Proof(devices[5], "eli")).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  req.set_ed25519_pubkey(extra->Public);
  EXPECT_TRUE(eli.auth->RegisterDevice(eli.Ctx().get(), req, &resp).error_code() ==
              grpc::StatusCode::UNAUTHENTICATED)
      << "the old session ended with the reset";
}

// A proof is the device's once, for this server: a copy replayed from
// another address, or one made for another server, proves nothing and
// never counts on the device's own key.
TEST_F(LongDelays, AReplayedProofCannotPutTheOwnersDeviceOnHold) {
  User fox = NewUser("fox");
  identity::KeyPair device = OwnDevice(fox);
  SourceRelay relay(srv->addr());
  HoldBack(relay, "fox");
  auto own = From(relay, "127.0.180.1");
  std::string proof = Proof(device, "fox");
  ASSERT_TRUE(LoginWith(*own, "fox", "pw-fox", proof).ok());
  auto replayer = From(relay, "127.0.190.1");
  for (int i = 0; i < 12; i++) {
    for (const std::string& p : {proof, Proof(device, "fox", 0, std::string(64, 'b'))}) {
      grpc::Status st = LoginWith(*replayer, "fox", "guess-" + std::to_string(i), p);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << i << ": counted as no proof";
    }
  }
  EXPECT_EQ(LoginWith(*replayer, "fox", "pw-fox", proof).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << "not even with her password";
  grpc::Status in = LoginWith(*own, "fox", "pw-fox", Proof(device, "fox"));
  EXPECT_TRUE(in.ok()) << "her device with a proof of its own: " << in.error_message();
}

// Whether a number stored before keys were kept has an account must not be
// learnt faster than the reset limit allows.
TEST_F(LongDelays, ResetTriesFromOneAddressAreLimited) {
  SourceRelay relay(srv->addr());
  auto prober = From(relay, "127.0.200.1");
  int refused = 0, answered = 0;
  for (int i = 0; i < 30; i++) {
    std::string phone = "555-" + std::to_string(1000 + i);
    grpc::Status st = i % 2 ? ResetPassword(*prober, phone, "123456", "x") : SendSmsCode(*prober, phone, "reset");
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      EXPECT_EQ(st.error_message(), "too many password resets tried from this address; try again later");
      refused++;
    } else {
      answered++;
    }
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(refused, 10);
  auto other = From(relay, "127.0.210.1");
  EXPECT_EQ(ResetPassword(*other, "555-0100", "123456", "x").error_code(), grpc::StatusCode::INVALID_ARGUMENT)
      << "another address tries on its own";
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
