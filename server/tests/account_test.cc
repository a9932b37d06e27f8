// What names an account: every spelling of one phone number, and user names
// that look alike, count as one.
#include "server/tests/fixture.h"
#include "server/tests/sources.h"
#include "server/tests/sql.h"

namespace kelpa::testing {
namespace {

// Adds an AuthService stub over a TLS channel to the running server, and helpers that send codes,
// read them back from the outbox and register, reset or log in with them.
class AccountTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    auth = v1::AuthService::NewStub(srv->Channel());
  }
  // Needed after Restart: the old stub's channel led to the stopped process, and Channel makes a
  // new connection.
  void Reconnect() { auth = v1::AuthService::NewStub(srv->Channel()); }

  grpc::Status SendCode(const std::string& phone, const std::string& purpose) {
    return SendSmsCode(*auth, phone, purpose);
  }
  std::string Code(const std::string& phone, const std::string& purpose) {
    auto c = srv->LatestCode(phone, purpose);
    // A missing code is a non-fatal failure and yields an empty code, so the call that uses it
    // fails its own check.
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : "";
  }
  grpc::Status Register(const std::string& name, const std::string& phone, const std::string& code) {
    // Password "pw-" plus the name, which the Login calls below rely on.
    return kelpa::testing::Register(*auth, name, "pw-" + name, phone, code);
  }
  // Asks for a code with one spelling and registers with another.
  grpc::Status RegisterWith(const std::string& name, const std::string& ask, const std::string& use) {
    grpc::Status sent = SendCode(ask, "register");
    if (!sent.ok()) return sent;
    return Register(name, use, Code(ask, "register"));
  }
  grpc::Status Reset(const std::string& ask, const std::string& use, const std::string& password) {
    grpc::Status sent = SendCode(ask, "reset");
    if (!sent.ok()) return sent;
    return ResetPassword(*auth, use, Code(ask, "reset"), password);
  }
  grpc::Status Login(const std::string& name, const std::string& password) {
    return kelpa::testing::Login(*auth, name, password);
  }
  // Moves every stored code's issue time back 61 seconds, so the next code for a number is not
  // refused as within its minute; RunSql gives an empty string on success.
  void PassAMinute() { ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE sms_codes SET issued_unix = issued_unix - 61"), ""); }

  std::unique_ptr<v1::AuthService::Stub> auth;
};

// Spellings of 13900000012 that people and input methods write.
const char* const kSpellings[] = {
    "13900000012",
    "+86 13900000012",
    "+8613900000012",
    "008613900000012",
    "8613900000012",
    "139 0000 0012",
    "139-0000-0012",
    " 13900000012",
    "13900000012 ",
    "(+86) 139.0000.0012",
    "\uFF0B\uFF18\uFF16 \uFF11\uFF13\uFF19\uFF10\uFF10\uFF10\uFF10\uFF10\uFF10\uFF11\uFF12",  // full width
    "+86\u3000139\uFF0D0000\uFF0D0012",
};

TEST_F(AccountTest, EverySpellingOfAPhoneIsOneNumber) {
  ASSERT_TRUE(RegisterWith("wan", "13900000012", "13900000012").ok());
  // The count after the one code that started the minute.
  size_t outbox = srv->Outbox().size();
  // Every spelling from each of several addresses.
  SourceRelay relay(srv->addr());
  for (int a = 0; a < 8; a++) {
    auto from = v1::AuthService::NewStub(srv->ChannelTo(relay.Via("127.0.0." + std::to_string(20 + a))));
    for (const char* spelling : kSpellings) {
      grpc::Status st = SendSmsCode(*from, spelling, "register");
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << Quote(spelling) << " shares the minute";
    }
  }
  EXPECT_EQ(srv->Outbox().size(), outbox) << "no spelling got a code of its own";
  // A code asked for with one spelling serves every other; none registers
  // the number again.
  for (size_t i = 1; i < std::size(kSpellings); i += 5) {
    PassAMinute();
    grpc::Status st = RegisterWith("wan" + std::to_string(i), kSpellings[i], kSpellings[i - 1]);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << Quote(kSpellings[i]);
    EXPECT_EQ(st.error_message(), "phone number already registered");
  }
  PassAMinute();
  // Asked with one spelling and used with another; the login with the new password shows that the
  // reset reached wan's account.
  EXPECT_TRUE(Reset("+86 139-0000-0012", "8613900000012", "new-pw").ok());
  EXPECT_TRUE(Login("wan", "new-pw").ok());
}

TEST_F(AccountTest, WhatIsNotAMainlandMobileNumberIsRefused) {
  for (const char* bad : {"", "0013900000012", "+1 3900000012", "+44 7700900123", "1390000001", "139000000123",
                          "23900000012", "10900000012", "13900000012x", "+86+13900000012", "139 0000 0012 #1",
                          "139\u200b00000012", "\u0661\u0663\u0669\u0660\u0660\u0660\u0660\u0660\u0660\u0661\u0662",
                          "not a phone"}) {
    grpc::Status st = SendCode(bad, "register");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << Quote(bad);
    // rfind at position 0 is a prefix test: the message must begin with "invalid phone number".
    EXPECT_EQ(st.error_message().rfind("invalid phone number", 0), 0u) << st.error_message();
  }
  EXPECT_TRUE(srv->Outbox().empty());
}

// Accounts stored before numbers were keyed: two spellings of one number,
// and a number that today's checks refuse. Each keeps its login and reset.
TEST_F(AccountTest, AccountsStoredBeforeKeepTheirLoginAndReset) {
  NewUser("yan");
  NewUser("zoe");
  NewUser("old");
  // The schema is edited with the server stopped; the restart then opens the changed data folder.
  ASSERT_TRUE(srv->Stop().ok());
  // Drops the key columns, their indexes and proof_ok, gives yan and zoe two spellings of one
  // number and old one that the checks now refuse, renames old to YAN, and sets user_version to 2
  // so that the restart upgrades the data.
  ASSERT_EQ(RunSql(srv->data_dir(),
                   "DROP INDEX users_phone_key; ALTER TABLE users DROP COLUMN phone_key;"
                   "DROP INDEX users_username_key; ALTER TABLE users DROP COLUMN username_key;"
                   "DROP INDEX users_username_typed_key; ALTER TABLE users DROP COLUMN username_typed_key;"
                   "ALTER TABLE devices DROP COLUMN proof_ok;"
                   "UPDATE users SET phone = '13900000055' WHERE username = 'yan';"
                   "UPDATE users SET phone = '+86 139 0000 0055' WHERE username = 'zoe';"
                   "UPDATE users SET phone = '555-0100' WHERE username = 'old';"
                   // A look-alike of another account's name.
                   "UPDATE users SET username = 'YAN' WHERE username = 'old';"
                   "PRAGMA user_version = 2;"),
            "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect();
  EXPECT_TRUE(Login("yan", "pw-yan").ok());
  EXPECT_TRUE(Login("zoe", "pw-zoe").ok());
  // YAN is the renamed old account, so its password is still pw-old.
  EXPECT_TRUE(Login("YAN", "pw-old").ok());

  // Each exact stored spelling picks its one account, though yan's and zoe's are the same number;
  // a minute passes between the two codes.
  EXPECT_TRUE(Reset("13900000055", "13900000055", "yan-2").ok());
  PassAMinute();
  EXPECT_TRUE(Reset("+86 139 0000 0055", "+86 139 0000 0055", "zoe-2").ok());
  EXPECT_TRUE(Login("yan", "yan-2").ok());
  EXPECT_TRUE(Login("zoe", "zoe-2").ok());
  PassAMinute();
  // A third spelling matches both accounts, so the reset is refused and neither password changes.
  grpc::Status unclear = Reset("139-0000-0055", "139-0000-0055", "which");
  EXPECT_EQ(unclear.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(unclear.error_message(), "several accounts use this phone number; enter it exactly as it was registered");
  EXPECT_TRUE(Login("yan", "yan-2").ok() && Login("zoe", "zoe-2").ok()) << "neither changed";

  // A number refused for new accounts still resets the account that holds it.
  EXPECT_TRUE(Reset("555-0100", "555-0100", "old-2").ok());
  EXPECT_TRUE(Login("YAN", "old-2").ok());
  PassAMinute();
  // Another spelling of the stored number counts as taken.
  EXPECT_EQ(RegisterWith("ann", "8613900000055", "8613900000055").error_code(), grpc::StatusCode::ALREADY_EXISTS);
  PassAMinute();
  // The phone is new, so only the name, read alike with zoe's, can cause the refusal.
  EXPECT_EQ(RegisterWith("Z0E", "13900000056", "13900000056").error_code(), grpc::StatusCode::ALREADY_EXISTS)
      << "stored names are read again by the upgrade";
}

TEST_F(AccountTest, LookAlikeUserNamesAreOneNameAndInvisibleLettersAreRefused) {
  NewUser("alice");
  const std::string phone = "13900000077";
  // Refused registrations leave this one code usable, so every attempt below shares it until one
  // succeeds.
  ASSERT_TRUE(SendCode(phone, "register").ok());
  const std::string code = Code(phone, "register");
  // Read as "alice" by anyone who sees them.
  for (const char* same : {"Alice", "ALICE", "\uFF41\uFF4C\uFF49\uFF43\uFF45", "\u24D0lice", "a1ice", "\u0251lice",
                           "al\u0131ce", "\U0001D41Alice"}) {
    grpc::Status st = Register(same, phone, code);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << Quote(same);
    EXPECT_EQ(st.error_message(), "username already taken") << Quote(same);
  }
  struct Refused {
    const char* name;
    const char* why;
  };
  // The expected message names which check refused the name, so a name caught by a different check
  // fails the test too.
  for (const Refused& r : std::initializer_list<Refused>{
           {"\u0430lice", "username mixes scripts that look alike, such as Latin with Cyrillic or Greek"},
           {"b\u03BFb", "username mixes scripts that look alike, such as Latin with Cyrillic or Greek"},
           {"al\u200Bice", "username contains invisible or formatting characters"},
           {"alice\u202E", "username contains invisible or formatting characters"},
           {"\u2066bob\u2069", "username contains invisible or formatting characters"},
           {"bo\u00ADb", "username contains invisible or formatting characters"},
           {"bob\uFE0F", "username contains invisible or formatting characters"},
           {"\u3164bob", "username contains invisible or formatting characters"},
           {"bob\uFEFF", "username contains invisible or formatting characters"},
           {"bob\u2028x", "username contains invisible or formatting characters"},
           {"bob\u0085x", "username contains control characters"},
           {"bob\u00A0", "username begins or ends with a space"},
           {"\u3000bob", "username begins or ends with a space"},
       }) {
    grpc::Status st = Register(r.name, phone, code);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << Quote(r.name);
    EXPECT_EQ(st.error_message(), r.why) << Quote(r.name);
  }
  // One script of its own, or Latin beside Han, is fine; names are kept as
  // chosen.
  v1::AuthResponse bob;
  // This overload also fills the AuthResponse, whose token is used to read the profile back.
  ASSERT_TRUE(kelpa::testing::Register(*auth, "Bob 鲍勃", "pw", phone, code, &bob).ok());
  v1::MyProfile p;
  grpc::ClientContext c;
  Authorize(c, bob.token());
  ASSERT_TRUE(auth->GetMyProfile(&c, {}, &p).ok());
  EXPECT_EQ(p.username(), "Bob 鲍勃");
  // It differs from the stored name only in case, so the login is refused.
  EXPECT_FALSE(Login("bob 鲍勃", "pw").ok()) << "logins name the account exactly";
  PassAMinute();
  // Within one non-Latin script a name registers, and a second name that the server reads as the
  // same is refused as taken.
  ASSERT_TRUE(RegisterWith("\u0438\u0432\u0430\u043D", "13900000078", "13900000078").ok());
  EXPECT_EQ(RegisterWith("\u0418\u0412\u0410\u041D", "13900000079", "13900000079").error_code(),
            grpc::StatusCode::ALREADY_EXISTS);
}

// Each pair reads as one name; whichever came first, the other is refused.
TEST_F(AccountTest, NamesThatReadAlikeAsTypedAreOneName) {
  struct Pair {
    const char* first;
    const char* second;
  };
  const Pair kPairs[] = {
      {"alice", "AIice"},  // capital I for l
      {"AIice", "alice"},
      {"oscar", "0scar"},
      {"0scar", "OSCAR"},
      {"BOB", "B0B"},
      {"B0B", "bob"},
      {"WILL", "WiII"},
  };
  int n = 0;
  for (const Pair& p : kPairs) {
    // The suffix keeps the pairs apart: pair 0 is alice0 and AIice0, while pair 1 starts from
    // AIice1.
    std::string suffix = std::to_string(n++);
    std::string a = std::string(p.first) + suffix, b = std::string(p.second) + suffix;
    // n is already incremented, so pair 1 uses 13900001002 and 13900001003 and pair 7 ends at
    // 13900001015; fresh numbers leave only the name to cause the refusal.
    std::string phone_a = "1390000" + std::to_string(1000 + 2 * n), phone_b = "1390000" + std::to_string(1001 + 2 * n);
    ASSERT_TRUE(RegisterWith(a, phone_a, phone_a).ok()) << Quote(a);
    grpc::Status st = RegisterWith(b, phone_b, phone_b);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << Quote(b) << " beside " << Quote(a);
    EXPECT_EQ(st.error_message(), "username already taken") << Quote(b);
  }
  // Without a suffix it matches none of the names registered above.
  EXPECT_TRUE(RegisterWith("Will", "13900002001", "13900002001").ok()) << "names that only share letters are apart";
}

TEST_F(AccountTest, BlankAndSeparatorLookingNamesAreRefused) {
  const std::string phone = "13900000088";
  // One code serves all attempts: each refusal leaves it usable, as the final registration shows.
  ASSERT_TRUE(SendCode(phone, "register").ok());
  const std::string code = Code(phone, "register");
  const std::string kBlank = "username contains invisible or formatting characters";
  const std::string kSeparator = "username may not contain / \\ @ or :, nor anything that looks like them";
  struct Refused {
    const char* name;
    // A reference is enough, since it binds to kBlank or kSeparator, which outlive the loop.
    const std::string& why;
  };
  for (const Refused& r : std::initializer_list<Refused>{
           {"alice\u2800", kBlank},
           {"\u2800", kBlank},
           {"a\u2800b", kBlank},
           {"\uFFA0bob", kBlank},
           {"bob\u115F", kBlank},
           {"bob\uFF20photos", kSeparator},  // full-width @
           {"bob\uFE6Bphotos", kSeparator},  // small @
           {"bob\uFF0Fx", kSeparator},       // full-width /
           {"a\u2215b", kSeparator},         // division slash
           {"a\u2044b", kSeparator},         // fraction slash
           {"a\uFF3Cb", kSeparator},         // full-width backslash
           {"a\uFF1Ab", kSeparator},         // full-width colon
           {"a\u2236b", kSeparator},         // ratio
           {"a:b", kSeparator},
       }) {
    grpc::Status st = Register(r.name, phone, code);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << Quote(r.name);
    EXPECT_EQ(st.error_message(), r.why) << Quote(r.name);
  }
  EXPECT_TRUE(Register("a-b_c.d", phone, code).ok()) << "the code was kept for a name that passes";
}

}  // namespace
}  // namespace kelpa::testing
