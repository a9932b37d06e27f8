// Limits against guessing and flooding: verification codes and logins.
#include <thread>

#include "server/tests/fixture.h"
#include "server/tests/sql.h"
#include "server/tests/wait.h"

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

// Chat data: sizes and a quota per user, checked by the server itself.
class ChatLimits : public ServerTest {
 protected:
  ChatLimits() { options.args = {"--attachment-quota-mib", "20", "--unsent-attachment-seconds", "2"}; }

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

  EXPECT_TRUE(Eventually([&] { return Download(a, unsent) == grpc::StatusCode::NOT_FOUND; }, std::chrono::seconds(15)))
      << "the upload no message refers to was not removed within 15 s";
  EXPECT_EQ(Download(b, sent), grpc::StatusCode::OK) << "a sent one stays";
  EXPECT_TRUE(Upload(a, 4 << 20).ok()) << "the removed upload no longer counts";
}

}  // namespace
}  // namespace kelpa::testing
