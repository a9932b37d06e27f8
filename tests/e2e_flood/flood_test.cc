// The server's limits seen from outside: idle connections from one source
// address starve nobody else and end when they send no HTTP/2 preface, and
// a limit reaches the user through the agent like any server error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "shared/pb/kelpa.grpc.pb.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
namespace v1 = kelpa::v1;

// Connections from one loopback address that finish the TLS handshake and
// then send nothing (or only the HTTP/2 preface and an empty SETTINGS
// frame), `attempts` of them tried by a few threads. Every socket call is
// bounded by a timeout.
class IdleFlood {
 public:
  IdleFlood(const char* from, int port, int attempts, int threads, bool preface = false)
      : from_(from), preface_(preface), ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kH2, sizeof kH2);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    for (int t = 0; t < threads; t++) {
      int share = attempts / threads + (t < attempts % threads ? 1 : 0);
      threads_.emplace_back([this, port, share] {
        for (int i = 0; i < share; i++) Attempt(port);
      });
    }
    watcher_ = std::thread([this] {
      while (!stop_) {
        Check();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~IdleFlood() {
    Join();
    stop_ = true;
    watcher_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (Held& h : held_) {
      SSL_free(h.ssl);
      close(h.fd);
    }
    SSL_CTX_free(ctx_);
  }

  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int tried() const { return tried_; }
  int handshakes() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(held_.size());
  }
  // The most handshaken connections that were open at one time.
  int most_open() const { return most_open_; }

  // Waits until the server has closed every handshaken connection; the
  // longest any of them stayed open.
  std::optional<Clock::duration> AllClosed(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      Clock::duration longest{};
      bool open = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (Held& h : held_) {
          open = open || !h.closed;
          longest = std::max(longest, (h.closed ? h.closed_at : Clock::now()) - h.at);
        }
      }
      if (!open) return longest;
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  struct Held {
    int fd;
    SSL* ssl;
    Clock::time_point at, closed_at;
    bool closed = false;
  };

  void Attempt(int port) {
    tried_++;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, from_, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    SSL* ssl = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      static const char kHello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
      char reply[64];
      // With the preface, the server's SETTINGS in reply shows that gRPC has the connection.
      if (SSL_connect(ssl) == 1 &&
          (!preface_ || (SSL_write(ssl, kHello, sizeof kHello - 1) > 0 && SSL_read(ssl, reply, sizeof reply) > 0))) {
        std::lock_guard<std::mutex> l(mu_);
        held_.push_back({fd, ssl, Clock::now()});
        open_++;
        most_open_ = std::max(most_open_.load(), open_);
        return;
      }
    }
    SSL_free(ssl);
    close(fd);
  }
  // Notes the connections that the server has closed.
  void Check() {
    std::lock_guard<std::mutex> l(mu_);
    for (Held& h : held_) {
      if (h.closed) continue;
      pollfd p{h.fd, POLLIN, 0};
      char b;
      if (poll(&p, 1, 0) == 1 && recv(h.fd, &b, 1, MSG_DONTWAIT) <= 0) {
        h.closed = true;
        h.closed_at = Clock::now();
        open_--;
      }
    }
  }

  const char* from_;
  bool preface_;
  SSL_CTX* ctx_;
  std::vector<std::thread> threads_;
  std::atomic<int> tried_{0};
  std::mutex mu_;
  std::vector<Held> held_;
  int open_ = 0;
  std::atomic<int> most_open_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

TEST(IdleFloodTest, IdleConnectionsFromOneAddressStarveNobodyAndEndAtThePrefaceDeadline) {
  // Room for every connection the flood tries; the server inherits it.
  rlimit fds{20000, 20000};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  auto srv = StartBuiltInServer();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  User alice;
  ASSERT_TRUE(alice.RegisterAndStart(**srv, "alice").ok());
  Subscriber alice_events(alice);

  IdleFlood flood("127.0.0.2", 4443, 8000, 8);
  ASSERT_TRUE(WaitUntil(30000, [&] { return flood.handshakes() > 0; })) << "the flood never got a connection in";

  // A newcomer registers, logs in again and chats while the flood runs.
  User bob;
  ASSERT_TRUE(bob.RegisterAndStart(**srv, "bob").ok());
  bob.Ok("Logout");
  ASSERT_TRUE(bob.Login().ok());
  bob.Ok("Start");
  MakeFriends(bob, alice);
  bob.Ok("SendMessage", {{"target_type", "user"}, {"target_id", alice.id}, {"body", "still up?"}});
  auto got = alice_events.Take(1);
  ASSERT_EQ(got.size(), 1u) << "alice's agent, connected before the flood, got nothing within 20 s";
  EXPECT_EQ(got[0].value("body", ""), "still up?");
  alice.Ok("SendMessage", {{"target_type", "user"}, {"target_id", bob.id}, {"body", "yes"}});
  // The sent message reaches alice's own store through her subscription.
  EXPECT_TRUE(WaitUntil(20000, [&] {
    return alice.Ok("GetConversation", {{"key", "user:" + bob.id}})["messages"].size() == 2u;
  })) << "alice's conversation never held both messages";

  flood.Join();
  EXPECT_EQ(flood.tried(), 8000);
  EXPECT_LE(flood.most_open(), 128) << "one address holds only a few of its idle connections";
  auto longest = flood.AllClosed(seconds(30));
  ASSERT_TRUE(longest.has_value()) << "idle connections were still open 30 s after the flood";
  EXPECT_LT(*longest, seconds(13)) << "the server closes a connection without a preface after about 10 s";
  std::cout << "flood: " << flood.tried() << " tried, " << flood.handshakes() << " handshaken, at most "
            << flood.most_open() << " open at once, the longest open for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*longest).count() << " ms\n";
}

// A limit reaches the user as every server error does, through the agent.
TEST(LimitsThroughTheAgent, ASecondCodeWithinAMinuteAndTooManyWrongPasswordsAreResourceExhausted) {
  // The first delay is an hour: it still holds however long the agent's
  // calls take on a busy machine.
  auto srv = StartBuiltInServer("", {"--login-base-delay-seconds", "3600"});
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  User u;
  ASSERT_TRUE(u.Register(**srv, "dora").ok());
  u.Ok("SendSmsCode", {{"phone", u.phone}, {"purpose", "reset"}});
  EXPECT_EQ(u.Err("SendSmsCode", {{"phone", u.phone}, {"purpose", "reset"}}),
            "rpc error: code = ResourceExhausted desc = a verification code was sent less than 60 seconds ago; "
            "wait before asking again");
  for (int i = 0; i < 5; i++) {
    EXPECT_NE(u.Err("Login", {{"username", "dora"}, {"password", "guess"}}).find("Unauthenticated"), std::string::npos);
  }
  std::string held = u.Err("Login", {{"username", "dora"}, {"password", u.password}});
  EXPECT_EQ(held.rfind("rpc error: code = ResourceExhausted desc = too many failed logins; try again in ", 0), 0u)
      << held;
}

TEST(IdleFloodTest, OneAddressHoldsALimitedNumberOfHttp2Connections) {
  auto srv = TestServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  int port = std::stoi((*srv)->addr().substr((*srv)->addr().rfind(':') + 1));
  // One at a time, so that each is with gRPC before the next one starts.
  IdleFlood flood("127.0.0.3", port, 400, 1, true);
  flood.Join();
  EXPECT_EQ(flood.tried(), 400);
  EXPECT_GT(flood.most_open(), 0);
  EXPECT_LE(flood.most_open(), 128) << "connections past the preface are capped per address too";
  EXPECT_LT(flood.handshakes(), flood.tried()) << "the rest were refused";
  std::cout << "preface flood: " << flood.tried() << " tried, " << flood.handshakes() << " handshaken, at most " << flood.most_open() << " open at once\n";
  // Others are still served: a new account and a login.
  auto ch = (*srv)->Channel();
  auto acct = (*srv)->NewAccount(ch, "carl");
  ASSERT_TRUE(acct.ok()) << acct.status().message();
  v1::LoginRequest r;
  r.set_username("carl");
  r.set_password("pw-carl");
  v1::AuthResponse resp;
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + seconds(20));
  EXPECT_TRUE(v1::AuthService::NewStub(ch)->Login(&c, r, &resp).ok());
}

}  // namespace
}  // namespace kelpa::testing
