// What one caller may take from the server: shares of the connection
// budget per address and prefix, streams and resets per HTTP/2 connection,
// header blocks, downloads in progress and message text per user. Abusive
// clients are raw HTTP/2 over TLS from loopback addresses of their own; the
// user who must still be served is a real gRPC client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "server/testing/h2client.h"
#include "server/tests/fixture.h"
#include "server/tests/wait.h"

namespace kelpa::testing {
namespace {

using std::chrono::seconds;

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The server's SETTINGS frame, the first frame it sends.
std::optional<H2Client::Frame> ServerSettings(H2Client& c) {
  for (int i = 0; i < 4; i++) {
    auto f = c.Read(5000);
    if (!f.ok() || !f->has_value()) return std::nullopt;
    if ((*f)->type == H2Client::kSettings && !((*f)->flags & H2Client::kAck)) return *f;
  }
  return std::nullopt;
}

// Idle connections from a set of addresses, each opening as many as the
// server lets it: with the preface (HTTP/2 connections with gRPC) or
// stopping after TCP (handshakes that never finish).
class Hoard {
 public:
  Hoard(int port, const std::string& net, int addrs, int per_addr, bool http2) {
    for (int a = 1; a <= addrs; a++) {
      std::string from = net + std::to_string(a);
      for (int i = 0; i < per_addr; i++) {
        if (http2) {
          auto c = H2Client::Dial(from, port);
          // The server's SETTINGS show that gRPC has the connection.
          if (c.ok() && ServerSettings(**c)) h2_.push_back(std::move(c).value());
        } else {
          int fd = TcpFrom(from, port);
          if (fd >= 0) tcp_.push_back(fd);
        }
      }
    }
  }
  ~Hoard() {
    for (int fd : tcp_) close(fd);
  }
  // How many of them the server has not closed.
  int open() {
    int n = 0;
    for (auto& c : h2_) {
      auto f = c->Read(0);
      n += f.ok();
    }
    for (int fd : tcp_) {
      char b;
      ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
      n += r < 0 && errno == EAGAIN;
    }
    return n;
  }
  size_t held() const { return h2_.size() + tcp_.size(); }

 private:
  static int TcpFrom(const std::string& from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  std::vector<std::unique_ptr<H2Client>> h2_;
  std::vector<int> tcp_;
};

// A login with a bound wait on a channel of its own.
grpc::Status LoginOnNewChannel(TestServer& srv, const std::string& name) {
  v1::LoginRequest r;
  r.set_username(name);
  r.set_password("pw-" + name);
  v1::AuthResponse resp;
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + seconds(10));
  return v1::AuthService::NewStub(srv.Channel())->Login(&c, r, &resp);
}

class AbuseTest : public ServerTest {
 protected:
  std::unique_ptr<H2Client> Dial(const std::string& from,
                                 const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
    auto c = H2Client::Dial(from, PortOf(srv->addr()), true, settings);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
};

// Idle long enough that a busy machine's handshakes and first calls come
// well within it.
class ConnectionShares : public AbuseTest {
 protected:
  ConnectionShares() { options.args = {"--max-connections", "48", "--tokenless-idle-seconds", "10"}; }
};

// The idle connections stay (the default minute) however long a busy
// machine takes to open them and let the newcomer in.
class HeldConnectionShares : public AbuseTest {
 protected:
  HeldConnectionShares() { options.args = {"--max-connections", "48"}; }
};

TEST_F(HeldConnectionShares, ANewAddressGetsInWhileOthersHoldTheirShare) {
  User carl = NewUser("carl");
  int port = PortOf(srv->addr());
  // Idle HTTP/2 connections from 127.0.1.1-6 and handshakes that never
  // finish from 127.0.2.1-3, each address trying 16: more than the budget.
  Hoard idle(port, "127.0.1.", 6, 16, true);
  Hoard slow(port, "127.0.2.", 3, 16, false);
  ASSERT_GT(idle.held(), 0u);
  // A newcomer from 127.0.0.1 still gets in: a new account and a login.
  auto ch = srv->Channel();
  auto dora = srv->NewAccount(ch, "dora");
  ASSERT_TRUE(dora.ok()) << dora.status().message();
  grpc::Status st = LoginOnNewChannel(*srv, "carl");
  EXPECT_TRUE(st.ok()) << st.error_message();
  int idle_open = idle.open(), slow_open = slow.open();
  EXPECT_GT(idle_open + slow_open, 24) << "the others keep most of their share (" << idle_open << " idle, "
                                        << slow_open << " in their handshake)";
}

TEST_F(ConnectionShares, ConnectionsWithoutASessionTokenEndWhenIdle) {
  User eve = NewUser("eve");
  // eve's connection carries her token: it stays, idle or not.
  v1::SubscribeRequest r;
  auto ctx = eve.Ctx();
  auto sub = eve.message->Subscribe(ctx.get(), r);
  sub->WaitForInitialMetadata();
  // A raw connection that never calls, and a gRPC client whose only call
  // carried no token.
  auto c = Dial("127.0.3.1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(ServerSettings(*c));
  auto anon = srv->Channel();
  auto login = [&] {
    v1::LoginRequest lr;
    lr.set_username("nobody");
    v1::AuthResponse resp;
    grpc::ClientContext lc;
    lc.set_deadline(std::chrono::system_clock::now() + seconds(10));
    return v1::AuthService::NewStub(anon)->Login(&lc, lr, &resp).error_code();
  };
  ASSERT_EQ(login(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(c->EndsWithin(40000)) << "a connection that never made a call was still open after 40 s";
  EXPECT_TRUE(Eventually([&] { return anon->GetState(false) != GRPC_CHANNEL_READY; }, seconds(30)))
      << "the tokenless gRPC connection was still open 30 s later";
  EXPECT_EQ(login(), grpc::StatusCode::UNAUTHENTICATED) << "its client connects again for its next call";
  ctx->TryCancel();
  EXPECT_EQ(sub->Finish().error_code(), grpc::StatusCode::CANCELLED) << "eve's stream ended before she left";
}

class Http2Abuse : public AbuseTest {};

TEST_F(Http2Abuse, StreamsPerConnectionAreCapped) {
  User kim = NewUser("kim");
  auto c = Dial("127.0.4.1");
  ASSERT_TRUE(c);
  auto settings = ServerSettings(*c);
  ASSERT_TRUE(settings);
  auto max = H2Client::Setting(settings->payload, H2Client::kMaxConcurrentStreams);
  ASSERT_TRUE(max.has_value()) << "the server's SETTINGS carry no stream limit";
  EXPECT_LE(*max, 128u);
  // Streams left waiting for their request, up to the limit, on a client
  // that never acknowledges the server's SETTINGS: they stay open.
  auto open = [&](uint32_t from, uint32_t n) {
    std::string frames;
    for (uint32_t i = from; i < from + n; i++) {
      frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, 1 + 2 * i,
                                 H2Client::Request("/kelpa.v1.MessageService/Subscribe", kim.a.token));
    }
    return c->SendAll(frames);
  };
  ASSERT_TRUE(open(0, *max).ok());
  EXPECT_FALSE(c->EndsWithin(1000)) << "streams within the limit ended the connection";
  // One more ends the connection.
  (void)open(*max, 1);
  EXPECT_TRUE(c->EndsWithin(5000)) << "a stream past the limit was let in";
  grpc::ClientContext pc;
  v1::Empty e;
  v1::MyProfile me;
  Authorize(pc, kim.a.token);
  pc.set_deadline(std::chrono::system_clock::now() + seconds(10));
  EXPECT_TRUE(kim.auth->GetMyProfile(&pc, e, &me).ok());
}

TEST_F(Http2Abuse, RapidResetsAndEndlessHeaderBlocksEndTheConnection) {
  User fay = NewUser("fay");
  struct Case {
    const char* what;
    std::function<std::string(uint32_t)> round;  // the frames of round i
    int rounds;
  };
  std::string block = H2Client::Request("/kelpa.v1.MessageService/Subscribe", "");
  std::vector<Case> cases = {
      {"streams opened and reset at once",
       [&](uint32_t i) {
         return H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, 1 + 2 * i, block) +
                H2Client::Encode(H2Client::kRstStream, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
       },
       20000},
      {"a header block continued without end",
       [&](uint32_t i) {
         return i == 0 ? H2Client::Encode(H2Client::kHeaders, 0, 1, block)
                       : H2Client::Encode(H2Client::kContinuation, 0, 1, std::string(16 << 10, 'a'));
       },
       4096},
  };
  int from = 1;
  for (const Case& k : cases) {
    // An address of its own each: the first one's is slowed down after it.
    auto c = Dial("127.0.5." + std::to_string(from++));
    ASSERT_TRUE(c);
    bool cut = false;
    int sent = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(k.rounds) && !cut; i += 50) {
      std::string frames;
      for (uint32_t j = i; j < i + 50; j++) frames += k.round(j);
      cut = !c->SendAll(frames).ok();
      sent = static_cast<int>(i) + 50;
    }
    // (Socket buffers may take all of it before the server reads any.)
    EXPECT_TRUE(cut || c->EndsWithin(5000)) << k.what << ": the connection was still open after " << sent
                                            << " rounds";
    grpc::ClientContext pc;
    v1::Empty e;
    v1::MyProfile me;
    Authorize(pc, fay.a.token);
    pc.set_deadline(std::chrono::system_clock::now() + seconds(10));
    EXPECT_TRUE(fay.auth->GetMyProfile(&pc, e, &me).ok()) << k.what << ": a user's call after it";
  }
}

class UserBudgets : public AbuseTest {
 protected:
  UserBudgets() { options.args = {"--body-kib-per-10min", "256"}; }
};

TEST_F(UserBudgets, UnreadDownloadsPileUpOnlyToALimit) {
  // The server's turns per user: 4 downloads in progress, 64 waiting.
  constexpr int kRunning = 4, kWaiting = 64;
  User gus = NewUser("gus"), hal = NewUser("hal");
  v1::UploadAttachmentRequest up;
  up.set_data(std::string(1 << 20, 'd'));
  up.set_file_name("d.bin");
  v1::UploadAttachmentResponse id;
  ASSERT_TRUE(gus.message->UploadAttachment(gus.Ctx().get(), up, &id).ok());
  // gus asks for it again and again on a connection that reads nothing.
  auto c = Dial("127.0.6.1", {{H2Client::kInitialWindowSize, 0}});
  ASSERT_TRUE(c);
  v1::DownloadAttachmentRequest dr;
  dr.set_attachment_id(id.attachment_id());
  std::string frames;
  for (uint32_t i = 0; i < 90; i++) {
    frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, 1 + 2 * i,
                               H2Client::Request("/kelpa.v1.MessageService/DownloadAttachment", gus.a.token));
    frames += H2Client::Encode(H2Client::kData, H2Client::kEndStream, 1 + 2 * i,
                               H2Client::GrpcMessage(dr.SerializeAsString()));
  }
  ASSERT_TRUE(c->SendAll(frames).ok());
  // Past the downloads in progress and those waiting, the rest are refused
  // at once (an answer that ends the stream; the others can send nothing).
  int refused = 0;
  for (auto end = std::chrono::steady_clock::now() + seconds(20);
       refused < 90 - kRunning - kWaiting && std::chrono::steady_clock::now() < end;) {
    auto f = c->Read(1000);
    ASSERT_TRUE(f.ok()) << "gus's connection ended";
    if (f->has_value() && (*f)->type == H2Client::kHeaders && ((*f)->flags & H2Client::kEndStream)) refused++;
  }
  EXPECT_EQ(refused, 90 - kRunning - kWaiting) << "downloads refused within 20 s";
  // So is the next one, whichever connection it comes on.
  v1::DownloadAttachmentResponse got;
  grpc::ClientContext gc;
  Authorize(gc, gus.a.token);
  gc.set_deadline(std::chrono::system_clock::now() + seconds(10));
  grpc::Status st = gus.message->DownloadAttachment(&gc, dr, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too many downloads at once; try again later");
  // Others are not held up by gus's downloads.
  v1::UploadAttachmentResponse hid;
  ASSERT_TRUE(hal.message->UploadAttachment(hal.Ctx().get(), up, &hid).ok());
  dr.set_attachment_id(hid.attachment_id());
  grpc::ClientContext hc;
  Authorize(hc, hal.a.token);
  hc.set_deadline(std::chrono::system_clock::now() + seconds(10));
  EXPECT_TRUE(hal.message->DownloadAttachment(&hc, dr, &got).ok());
  EXPECT_EQ(got.data().size(), size_t{1} << 20);
  // Once gus's connection is gone, his downloads are served again.
  c.reset();
  dr.set_attachment_id(id.attachment_id());
  EXPECT_TRUE(Eventually([&] {
    grpc::ClientContext dc;
    Authorize(dc, gus.a.token);
    dc.set_deadline(std::chrono::system_clock::now() + seconds(5));
    return gus.message->DownloadAttachment(&dc, dr, &got).ok();
  })) << "gus's downloads stayed refused after his connection ended";
}

TEST_F(UserBudgets, MessageTextHasARatePerUser) {
  User ida = NewUser("ida"), jon = NewUser("jon");
  auto group = [](const User& u) {
    v1::CreateGroupRequest r;
    r.set_name("me");
    v1::Group g;
    EXPECT_TRUE(u.social->CreateGroup(u.Ctx().get(), r, &g).ok());
    return g.group_id();
  };
  auto send = [](const User& u, const std::string& to) {
    v1::SendMessageRequest m;
    m.set_target_type(v1::TARGET_GROUP);
    m.set_target_id(to);
    m.set_body(std::string(64 << 10, 'x'));
    v1::SendMessageResponse r;
    return u.message->SendMessage(u.Ctx().get(), m, &r);
  };
  std::string gi = group(ida), gj = group(jon);
  // 256 KiB in ten minutes: four full bodies.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(send(ida, gi).ok()) << i;
  grpc::Status over = send(ida, gi);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error_message(), "too much message text sent in the last minutes; try again later");
  EXPECT_TRUE(send(jon, gj).ok()) << "the budget is per user";
}

}  // namespace
}  // namespace kelpa::testing
