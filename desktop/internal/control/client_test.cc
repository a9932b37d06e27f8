// The server client against a small real gRPC server that records what
// arrives: the "authorization" entry of each call and the message limits.
#include "desktop/internal/control/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/certs.h"
#include "tests/support/process.h"

namespace kelpa::control {
namespace {

using grpc::ServerContext;

// What one call carried: the method and its "authorization" value ("" when absent).
struct Seen {
  // Defaulted equality lets a whole list of calls be compared in one EXPECT_EQ.
  std::string method, auth;
  bool operator==(const Seen&) const = default;
};

class Recorder {
 public:
  // Returns what was noted since the last Take and empties the list, so each check covers only the
  // calls made after the previous one.
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }
  // Copies the first "authorization" value out of the metadata; a call without that header is
  // noted with "".
  void Note(const char* method, ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    std::string auth = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back({method, auth});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class Auth final : public v1::AuthService::Service {
 public:
  explicit Auth(Recorder& r) : r_(r) {}
  // Always issues the token "fresh", which the login test expects on the call that follows.
  grpc::Status Login(ServerContext* ctx, const v1::LoginRequest*, v1::AuthResponse* out) override {
    r_.Note("Login", ctx);
    out->set_user_id("u1");
    out->set_token("fresh");
    return grpc::Status::OK;
  }
  grpc::Status GetMyProfile(ServerContext* ctx, const v1::Empty*, v1::MyProfile*) override {
    r_.Note("GetMyProfile", ctx);
    return grpc::Status::OK;
  }

 private:
  Recorder& r_;
};

// A response of exactly n bytes on the wire.
std::string DataFor(size_t n, const std::function<size_t(const std::string&)>& size_of) {
  // Starts at n bytes and drops one 'x' at a time until the encoded message, framing included, is
  // no longer than n. If framing adds five bytes, the data shrinks to n - 5 and the message is
  // exactly n, which the upload lambda checks.
  std::string data(n, 'x');
  while (size_of(data) > n) data.pop_back();
  return data;
}

class Messages final : public v1::MessageService::Service {
 public:
  explicit Messages(Recorder& r) : r_(r) {}
  grpc::Status Subscribe(ServerContext* ctx, const v1::SubscribeRequest*,
                         grpc::ServerWriter<v1::Message>* w) override {
    // Sends one message and ends with OK, so a reader gets exactly one item before the stream
    // ends.
    r_.Note("Subscribe", ctx);
    v1::Message m;
    m.set_message_id("m1");
    w->Write(m);
    return grpc::Status::OK;
  }
  grpc::Status UploadAttachment(ServerContext* ctx, const v1::UploadAttachmentRequest* req,
                                v1::UploadAttachmentResponse* out) override {
    r_.Note("UploadAttachment", ctx);
    // Echoes the request's encoded size back as the id.
    out->set_attachment_id(std::to_string(req->ByteSizeLong()));
    return grpc::Status::OK;
  }
  // The attachment id is the size of the response to send.
  grpc::Status DownloadAttachment(ServerContext* ctx, const v1::DownloadAttachmentRequest* req,
                                  v1::DownloadAttachmentResponse* out) override {
    // This handler notes nothing, so downloads never appear in Take.
    size_t n = std::stoul(req->attachment_id());
    out->set_data(DataFor(n, [](const std::string& d) {
      v1::DownloadAttachmentResponse r;
      r.set_data(d);
      return r.ByteSizeLong();
    }));
    return grpc::Status::OK;
  }

 private:
  Recorder& r_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points XDG_DATA_HOME into the temporary directory, so anything written under it during the
    // test stays there.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    std::filesystem::create_directories(dir_ / "server");
    auto id = server::LoadOrCreateIdentity(dir_ / "server");
    ASSERT_TRUE(id.ok()) << id.status().message();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({id->key_pem, id->cert_pem});
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose; BuildAndStart writes the chosen port into port.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    // The server's limits are far above 64 MiB, so the size test exercises only the client's
    // kMaxMessage.
    b.SetMaxReceiveMessageSize(256 << 20);
    b.SetMaxSendMessageSize(256 << 20);
    b.RegisterService(&auth_);
    b.RegisterService(&messages_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    addr_ = "127.0.0.1:" + std::to_string(port);
    // The fingerprint the client is expected to pin.
    fp_ = *server::CertFingerprint(id->cert_pem);
  }
  void TearDown() override { server_->Shutdown(); }

  std::shared_ptr<config::Config> Cfg(const std::string& token) {
    // Each call makes a fresh Config on the same file, with only the server address and token set.
    auto cfg = std::make_shared<config::Config>(dir_ / "config.json");
    cfg->Set([&](config::ConfigData& d) {
      d.ServerAddr = addr_;
      d.Token = token;
    });
    return cfg;
  }

  std::shared_ptr<Client> Dial(const std::string& token) {
    auto c = Client::Dial(Cfg(token));
    // EXPECT rather than ASSERT because the helper returns a value; a failed Dial yields nullptr.
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  static grpc::Status Profile(Client& c) {
    grpc::ClientContext ctx;
    v1::MyProfile out;
    return c.Auth->GetMyProfile(&ctx, v1::Empty(), &out);
  }
  static bool SubscribeOnce(Client& c) {
    grpc::ClientContext ctx;
    auto s = c.Message->Subscribe(&ctx, v1::SubscribeRequest());
    v1::Message m;
    // The stream is read to its end before Finish. The result is true only if a first message
    // arrived and the status is OK, so a cancelled stream gives false.
    bool got = s->Read(&m);
    while (s->Read(&m)) {
    }
    return got && s->Finish().ok();
  }

  kelpa::testing::TempDir dir_;
  Recorder rec_;
  Auth auth_{rec_};
  Messages messages_{rec_};
  std::unique_ptr<grpc::Server> server_;
  std::string addr_, fp_;
};

TEST_F(ControlTest, TokenGoesOnUnaryAndStreamingCallsOnlyWhenSet) {
  auto c = Dial("");
  // Dialled with an empty token, the first two calls carry no header, and the next two carry the
  // token set in between, for unary and streaming calls alike.
  ASSERT_TRUE(Profile(*c).ok());
  ASSERT_TRUE(SubscribeOnce(*c));
  c->SetToken("t1");
  EXPECT_EQ(c->getToken(), "t1");
  ASSERT_TRUE(Profile(*c).ok());
  ASSERT_TRUE(SubscribeOnce(*c));
  EXPECT_EQ(rec_.Take(), (std::vector<Seen>{{"GetMyProfile", ""},
                                            {"Subscribe", ""},
                                            {"GetMyProfile", "Bearer t1"},
                                            {"Subscribe", "Bearer t1"}}));
}

TEST_F(ControlTest, StoredTokenGoesOnTheLoginThatReplacesIt) {
  // Dial copies "stored" into the client, so the Login carries it; the response's token then
  // replaces it for later calls.
  auto c = Dial("stored");
  grpc::ClientContext ctx;
  v1::LoginRequest req;
  v1::AuthResponse resp;
  ASSERT_TRUE(c->Auth->Login(&ctx, req, &resp).ok());
  c->SetToken(resp.token());
  ASSERT_TRUE(Profile(*c).ok());
  EXPECT_EQ(rec_.Take(), (std::vector<Seen>{{"Login", "Bearer stored"}, {"GetMyProfile", "Bearer fresh"}}));
}

TEST_F(ControlTest, FirstConnectionPinsAndSavesTheCertificate) {
  auto cfg = Cfg("");
  auto c = Client::Dial(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Profile(**c).ok());
  // Both the in-memory config and the copy reloaded from its file must hold the server's
  // fingerprint.
  EXPECT_EQ(cfg->Get().ServerCertFP, fp_);
  auto saved = config::Config::Load(cfg->Path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)->Get().ServerCertFP, fp_);

  // A pin that does not match fails every call with the reason.
  cfg->Set([](config::ConfigData& d) { d.ServerCertFP = std::string(64, '0'); });
  // A second client over the same config now meets a pin that differs from the server's
  // fingerprint.
  auto other = Client::Dial(cfg);
  ASSERT_TRUE(other.ok());
  // Two calls: the verdict stays set after a failed handshake, so each call, not only the first,
  // reports the reason.
  for (int i = 0; i < 2; ++i) {
    grpc::Status s = Profile(**other);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_NE(s.error_message().find("control: server certificate changed (possible MITM); clear server_cert_fp to re-pin"),
              std::string::npos)
        << s.error_message();
  }
  // A mismatch leaves the stored pin unchanged.
  EXPECT_EQ(cfg->Get().ServerCertFP, std::string(64, '0'));
}

TEST_F(ControlTest, MessagesUpTo64MiBPassLargerOnesFailWithTheSizeError) {
  auto c = Dial("t");
  auto upload = [&](size_t wire) {
    v1::UploadAttachmentRequest req;
    req.set_data(DataFor(wire, [](const std::string& d) {
      v1::UploadAttachmentRequest r;
      r.set_data(d);
      return r.ByteSizeLong();
    }));
    EXPECT_EQ(req.ByteSizeLong(), wire);
    grpc::ClientContext ctx;
    v1::UploadAttachmentResponse out;
    return c->Message->UploadAttachment(&ctx, req, &out);
  };
  auto download = [&](size_t wire) {
    v1::DownloadAttachmentRequest req;
    req.set_attachment_id(std::to_string(wire));
    grpc::ClientContext ctx;
    v1::DownloadAttachmentResponse out;
    return c->Message->DownloadAttachment(&ctx, req, &out);
  };
  // 64 << 20 is 67,108,864 bytes, the same value as kMaxMessage, so one byte more must fail in
  // either direction.
  const size_t max = 64 << 20;
  EXPECT_TRUE(upload(max).ok());
  EXPECT_TRUE(download(max).ok());
  // The oversize upload is stopped by the client's send limit, and the oversize download by its
  // receive limit; both end as RESOURCE_EXHAUSTED.
  for (const grpc::Status& s : {upload(max + 1), download(max + 1)}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
    EXPECT_NE(s.error_message().find("larger than max"), std::string::npos) << s.error_message();
  }
  // Only the upload within the limit reached the server.
  EXPECT_EQ(rec_.Take(), (std::vector<Seen>{{"UploadAttachment", "Bearer t"}}));
}

TEST_F(ControlTest, CallsAfterCloseFail) {
  auto c = Dial("");
  ASSERT_TRUE(Profile(*c).ok());
  ASSERT_TRUE(c->Close().ok());
  grpc::Status s = Profile(*c);
  // Close already marked the client closed, so the new call cancels itself as it starts.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED) << s.error_message();
  EXPECT_FALSE(SubscribeOnce(*c));
}

// Close while calls keep ending and their contexts keep being destroyed:
// Close must only reach calls that are still running.
TEST_F(ControlTest, CloseRacingCallsThatEndReachesOnlyLiveCalls) {
  // Twenty rounds with sleeps of 5 to 24 ms, so Close lands at different points in the calls'
  // lives; odd-numbered threads make unary calls and even-numbered ones make streaming calls.
  for (int round = 0; round < 20; ++round) {
    auto c = Dial("t");
    ASSERT_TRUE(c);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        while (!stop) {
          if (i % 2) (void)Profile(*c);
          else (void)SubscribeOnce(*c);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    ASSERT_TRUE(c->Close().ok());
    // Callers keep starting calls briefly after Close, which covers calls that begin once the
    // client is already closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto& t : callers) t.join();
    // After every caller has stopped, a new call still ends CANCELLED.
    EXPECT_EQ(Profile(*c).error_code(), grpc::StatusCode::CANCELLED);
  }
}

TEST_F(ControlTest, MalformedAddressFailsDial) {
  auto cfg = Cfg("");
  // "no port" has no colon, so PlausibleTarget rejects it before any channel is built.
  cfg->Set([](config::ConfigData& d) { d.ServerAddr = "no port"; });
  EXPECT_FALSE(Client::Dial(cfg).ok());
}

}  // namespace
}  // namespace kelpa::control
