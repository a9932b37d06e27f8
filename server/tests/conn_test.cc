// What one caller may take from the server: shares of the connection
// budget per address and prefix, streams and resets per HTTP/2 connection,
// header blocks, downloads in progress and message text per user. Abusive
// clients are raw HTTP/2 over TLS from loopback addresses of their own; the
// user who must still be served is a real gRPC client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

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

// Reads until the stream ends from the server's side; the frame that ended
// it (HEADERS with END_STREAM, or RST_STREAM), or none.
std::optional<H2Client::Frame> StreamEnd(H2Client& c, uint32_t stream, int timeout_ms = 10000) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
       std::chrono::steady_clock::now() < end;) {
    auto f = c.Read(1000);
    if (!f.ok()) return std::nullopt;
    if (!f->has_value() || (*f)->stream != stream) continue;
    if ((*f)->type == H2Client::kRstStream || ((*f)->type == H2Client::kHeaders && ((*f)->flags & H2Client::kEndStream)))
      return *f;
  }
  return std::nullopt;
}

// A unary call on a raw connection: its HEADERS and its request.
std::string Call(uint32_t stream, const std::string& path, const std::string& token, const std::string& req = "") {
  return H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, stream, H2Client::Request(path, token)) +
         H2Client::Encode(H2Client::kData, H2Client::kEndStream, stream, H2Client::GrpcMessage(req));
}

// Streams opened and reset at once, n of them from stream `first` on.
std::string OpenAndReset(uint32_t first, int n) {
  std::string block = H2Client::Request("/kelpa.v1.MessageService/Subscribe", ""), frames;
  for (uint32_t i = first; i < first + 2 * static_cast<uint32_t>(n); i += 2) {
    frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, i, block);
    frames += H2Client::Encode(H2Client::kRstStream, 0, i, std::string("\0\0\0\x08", 4));
  }
  return frames;
}

class AbuseTest : public ServerTest {
 protected:
  std::unique_ptr<H2Client> Dial(const std::string& from,
                                 const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
    auto c = H2Client::Dial(from, PortOf(srv->addr()), true, settings);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
  // A raw connection whose first call carried u's token: it is signed in.
  std::unique_ptr<H2Client> SignedIn(const std::string& from, const User& u) {
    auto c = Dial(from);
    if (!c) return nullptr;
    std::string frames = H2Client::Encode(H2Client::kSettings, H2Client::kAck, 0, "") +
                         Call(1, "/kelpa.v1.AuthService/GetMyProfile", u.a.token);
    if (!c->SendAll(frames).ok()) return nullptr;
    auto end = StreamEnd(*c, 1);
    EXPECT_TRUE(end && end->type == H2Client::kHeaders) << "the signed-in call from " << from << " was not answered";
    return end ? std::move(c) : nullptr;
  }
  // Whether a raw connection still serves a call (stream ids from 3 on).
  static bool Serves(H2Client& c, uint32_t stream, const User& u) {
    if (!c.SendAll(Call(stream, "/kelpa.v1.AuthService/GetMyProfile", u.a.token)).ok()) return false;
    auto end = StreamEnd(c, stream);
    return end && end->type == H2Client::kHeaders;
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

TEST_F(ConnectionShares, AConnectionWithACallInFlightIsNotIdle) {
  User lea = NewUser("lea");
  // A login on a connection that gives the server no window for its
  // answer: the call stays in flight as long as the test wants.
  auto busy = Dial("127.0.3.2", {{H2Client::kInitialWindowSize, 0}});
  ASSERT_TRUE(busy);
  v1::LoginRequest lr;
  lr.set_username("lea");
  lr.set_password("pw-lea");
  ASSERT_TRUE(busy->SendAll(H2Client::Encode(H2Client::kSettings, H2Client::kAck, 0, "") +
                            Call(1, "/kelpa.v1.AuthService/Login", "", lr.SerializeAsString()))
                  .ok());
  // A connection opened after it, without calls, shows when the idle rule
  // has had its time.
  auto idle = Dial("127.0.3.3");
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->EndsWithin(30000)) << "the idle connection was still open after 30 s";
  // The busy one is still there, and its answer comes once it reads.
  std::string window(4, '\0');
  window[0] = 0x7f;  // a window update of 2^31 - 2^24
  ASSERT_TRUE(busy->Send(8, 0, 1, window).ok()) << "the connection with a call in flight was closed";
  auto end = StreamEnd(*busy, 1);
  ASSERT_TRUE(end) << "the login's answer never came";
  EXPECT_EQ(end->type, H2Client::kHeaders);
}

class Http2Abuse : public AbuseTest {
 protected:
  // A probation that outlasts any test, however slow the machine.
  Http2Abuse() { options.args = {"--penalty-seconds", "3600"}; }
};

TEST_F(Http2Abuse, StreamsPerConnectionAreCapped) {
  User kim = NewUser("kim");
  auto c = Dial("127.0.4.1");
  ASSERT_TRUE(c);
  auto settings = ServerSettings(*c);
  ASSERT_TRUE(settings);
  auto max = H2Client::Setting(settings->payload, H2Client::kMaxConcurrentStreams);
  ASSERT_TRUE(max.has_value()) << "the server's SETTINGS carry no stream limit";
  EXPECT_LE(*max, 256u);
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
  // One more is refused, as HTTP/2 allows; the others stay open.
  ASSERT_TRUE(open(*max, 1).ok());
  auto end = StreamEnd(*c, 1 + 2 * *max);
  ASSERT_TRUE(end) << "a stream past the limit was let in";
  EXPECT_EQ(end->type, H2Client::kRstStream);
  EXPECT_EQ(end->payload, std::string("\0\0\0\x07", 4)) << "not REFUSED_STREAM";
  EXPECT_FALSE(c->EndsWithin(1000)) << "one stream past the limit ended the connection";
  // Stream after stream past it, without end, does.
  bool cut = false;
  for (uint32_t i = *max + 1; i < *max + 4000 && !cut; i += 100) cut = !open(i, 100).ok();
  EXPECT_TRUE(cut || c->EndsWithin(30000)) << "endless streams past the limit were all refused, never cut";
  grpc::ClientContext pc;
  v1::Empty e;
  v1::MyProfile me;
  Authorize(pc, kim.a.token);
  pc.set_deadline(std::chrono::system_clock::now() + seconds(10));
  EXPECT_TRUE(kim.auth->GetMyProfile(&pc, e, &me).ok());
}

// Frames that HTTP/2 allows and gRPC clients rarely send: padding on
// HEADERS and DATA, priority in HEADERS and in frames of its own, a header
// block split over CONTINUATION frames. Each call on a connection of its
// own is served (its answer carries a message) and the connection stays.
TEST_F(Http2Abuse, PaddedAndPrioritisedFramesAreServed) {
  constexpr uint8_t kPadded = 0x8, kPriority = 0x20, kPriorityFrame = 0x2;
  User lea = NewUser("lea");
  std::string block = H2Client::Request("/kelpa.v1.AuthService/GetMyProfile", lea.a.token);
  std::string body = H2Client::GrpcMessage("");
  const std::string pad(7, '\0'), prio("\0\0\0\0\x0f", 5);  // no dependency, weight 16
  auto padded = [&](std::string_view payload) { return std::string(1, static_cast<char>(pad.size())) + std::string(payload) + pad; };
  auto data = H2Client::Encode(H2Client::kData, H2Client::kEndStream, 1, body);
  struct Case {
    const char* what;
    std::string frames;
  };
  std::vector<Case> cases = {
      {"padded HEADERS", H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders | kPadded, 1, padded(block)) + data},
      {"HEADERS with priority", H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders | kPriority, 1, prio + block) + data},
      {"padded HEADERS with priority",
       H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders | kPadded | kPriority, 1, padded(prio + block)) + data},
      {"padded HEADERS, then CONTINUATION",
       H2Client::Encode(H2Client::kHeaders, kPadded, 1, padded(block.substr(0, 5))) +
           H2Client::Encode(H2Client::kContinuation, H2Client::kEndHeaders, 1, block.substr(5)) + data},
      {"padded DATA", H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, 1, block) +
                          H2Client::Encode(H2Client::kData, H2Client::kEndStream | kPadded, 1, padded(body))},
      {"a PRIORITY frame first", H2Client::Encode(kPriorityFrame, 0, 1, prio) +
                                     H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, 1, block) + data},
  };
  for (const Case& k : cases) {
    auto c = Dial("127.0.13.1");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendAll(H2Client::Encode(H2Client::kSettings, H2Client::kAck, 0, "") + k.frames).ok()) << k.what;
    bool message = false;
    std::optional<H2Client::Frame> end;
    for (auto until = std::chrono::steady_clock::now() + seconds(10); !end && std::chrono::steady_clock::now() < until;) {
      auto f = c->Read(1000);
      ASSERT_TRUE(f.ok()) << k.what << ": the connection ended";
      if (!f->has_value() || (*f)->stream != 1) continue;
      if ((*f)->type == H2Client::kData) message = true;
      if ((*f)->type == H2Client::kRstStream || ((*f)->type == H2Client::kHeaders && ((*f)->flags & H2Client::kEndStream))) end = *f;
    }
    ASSERT_TRUE(end) << k.what << ": no answer within 10 s";
    EXPECT_EQ(end->type, H2Client::kHeaders) << k.what << ": the stream was reset";
    EXPECT_TRUE(message) << k.what << ": the answer carries no profile";
    EXPECT_TRUE(Serves(*c, 3, lea)) << k.what << ": the connection serves no further call";
  }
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
    // An address of its own each, in one /24: the second runs on probation
    // after the first's cut, and is cut all the same.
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
    EXPECT_TRUE(cut || c->EndsWithin(30000)) << k.what << ": the connection was still open after " << sent
                                            << " rounds";
    grpc::ClientContext pc;
    v1::Empty e;
    v1::MyProfile me;
    Authorize(pc, fay.a.token);
    pc.set_deadline(std::chrono::system_clock::now() + seconds(10));
    EXPECT_TRUE(fay.auth->GetMyProfile(&pc, e, &me).ok()) << k.what << ": a user's call after it";
  }
}

// What real gRPC clients do: cancel many calls at once, keep many in
// flight, check many tickets at once. None of it ends their connection: a
// Subscribe stream opened before it still delivers after.
TEST_F(Http2Abuse, WellBehavedGrpcClientsAreServed) {
  User mia = NewUser("mia");
  v1::SubscribeRequest sr;
  auto keep_ctx = mia.Ctx();
  auto keep = mia.message->Subscribe(keep_ctx.get(), sr);
  keep->WaitForInitialMetadata();
  // Unary calls, at most `window` in flight; how many were answered by the
  // service (any status but the transport's).
  auto pipelined = [&](int total, int window, const std::function<void(grpc::ClientContext*, std::function<void(grpc::Status)>)>& call) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, done = 0, answered = 0;
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs(total);
    std::unique_lock<std::mutex> l(mu);
    while (done < total) {
      if (started < total && started - done < window) {
        ctxs[started] = mia.Ctx();
        ctxs[started]->set_deadline(std::chrono::system_clock::now() + seconds(60));
        auto* ctx = ctxs[started++].get();
        l.unlock();
        call(ctx, [&](grpc::Status st) {
          std::lock_guard<std::mutex> g(mu);
          done++;
          if (st.error_code() != grpc::StatusCode::UNAVAILABLE && st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED &&
              st.error_code() != grpc::StatusCode::CANCELLED)
            answered++;
          cv.notify_all();
        });
        l.lock();
        continue;
      }
      cv.wait(l);
    }
    return answered;
  };
  struct Case {
    const char* what;
    std::function<int()> run;  // how many of `want` were served
    int want;
  };
  v1::Empty empty;
  v1::ValidateAccessRequest vr;
  vr.set_token("no-such-ticket");
  std::vector<Case> cases = {
      {"40 Subscribe calls cancelled at once, five times",
       [&] {
         int served = 0;
         for (int round = 0; round < 5; round++) {
           std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
           std::vector<std::unique_ptr<grpc::ClientReader<v1::Message>>> subs;
           for (int i = 0; i < 40; i++) {
             ctxs.push_back(mia.Ctx());
             subs.push_back(mia.message->Subscribe(ctxs.back().get(), sr));
             subs.back()->WaitForInitialMetadata();
           }
           for (auto& c : ctxs) c->TryCancel();
           for (auto& r : subs) served += r->Finish().error_code() == grpc::StatusCode::CANCELLED;
         }
         return served;
       },
       200},
      {"3,000 quick calls, 64 in flight",
       [&] {
         return pipelined(3000, 64, [&](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
           auto* me = new v1::MyProfile;
           mia.auth->async()->GetMyProfile(ctx, &empty, me, [me, done](grpc::Status st) {
             delete me;
             done(st);
           });
         });
       },
       3000},
      {"400 ticket checks at once",
       [&] {
         return pipelined(400, 400, [&](grpc::ClientContext* ctx, std::function<void(grpc::Status)> done) {
           auto* g = new v1::AccessGrant;
           mia.share->async()->ValidateAccess(ctx, &vr, g, [g, done](grpc::Status st) {
             delete g;
             done(st);
           });
         });
       },
       400},
  };
  for (const Case& k : cases) EXPECT_EQ(k.run(), k.want) << k.what;
  // Her Subscribe stream was never cut: a message she sends now arrives on it.
  v1::CreateGroupRequest gr;
  gr.set_name("me");
  v1::Group g;
  ASSERT_TRUE(mia.social->CreateGroup(mia.Ctx().get(), gr, &g).ok());
  v1::SendMessageRequest m;
  m.set_target_type(v1::TARGET_GROUP);
  m.set_target_id(g.group_id());
  m.set_body("still here");
  v1::SendMessageResponse resp;
  ASSERT_TRUE(mia.message->SendMessage(mia.Ctx().get(), m, &resp).ok());
  v1::Message got;
  ASSERT_TRUE(keep->Read(&got)) << "the Subscribe stream ended";
  EXPECT_EQ(got.body(), "still here");
  keep_ctx->TryCancel();
  (void)keep->Finish();
}

// After a cut, the abuser's whole /24 is on probation: new connections
// without a token get a small budget; the network's signed-in connections
// and a normal client at the abuser's own address still get through.
TEST_F(Http2Abuse, APenaltyFallsOnThePrefixNotOnItsSignedInNeighbours) {
  User ned = NewUser("ned");
  auto neighbour = SignedIn("127.0.7.9", ned);
  ASSERT_TRUE(neighbour);
  auto abuser = Dial("127.0.7.1");
  ASSERT_TRUE(abuser);
  bool cut = false;
  for (uint32_t i = 1; i < 40000 && !cut; i += 200) cut = !abuser->SendAll(OpenAndReset(i, 100)).ok();
  ASSERT_TRUE(cut || abuser->EndsWithin(30000)) << "the abuser was never cut";
  struct Case {
    const char* what;
    std::string from;
    bool token;        // signs in before it resets streams
    bool expect_cut;   // ten streams opened and reset at once
  };
  std::vector<Case> cases = {
      {"a rotated address of the abuser's /24", "127.0.7.2", false, true},
      {"a normal client behind the abuser's own address, signed in", "127.0.7.1", true, false},
      {"another /24", "127.0.8.1", false, false},
  };
  for (const Case& k : cases) {
    auto c = k.token ? SignedIn(k.from, ned) : Dial(k.from);
    ASSERT_TRUE(c) << k.what << ": not let in";
    ASSERT_TRUE(ServerSettings(*c) || k.token) << k.what << ": no SETTINGS";
    // A cut may take long on a busy machine; one that should not come has
    // had its chance after 2 s.
    bool ended = !c->SendAll(OpenAndReset(101, 10)).ok() || c->EndsWithin(k.expect_cut ? 30000 : 2000);
    EXPECT_EQ(ended, k.expect_cut) << k.what;
  }
  // The neighbour signed in before the abuse was never touched.
  EXPECT_TRUE(Serves(*neighbour, 3, ned)) << "the signed-in neighbour's connection";
}

// An office whose connections all carry tokens is not full of strangers:
// after a cut on its network, its next newcomer is still let in.
TEST_F(Http2Abuse, APenalisedNetworkOfSignedInUsersStillLetsNewcomersIn) {
  User ida = NewUser("ida");
  std::vector<std::unique_ptr<H2Client>> office;
  for (int i = 0; i < 12; i++) {
    auto c = SignedIn("127.0.13." + std::to_string(10 + i), ida);
    ASSERT_TRUE(c);
    office.push_back(std::move(c));
  }
  auto abuser = Dial("127.0.13.1");
  ASSERT_TRUE(abuser);
  bool cut = false;
  for (uint32_t i = 1; i < 40000 && !cut; i += 200) cut = !abuser->SendAll(OpenAndReset(i, 100)).ok();
  ASSERT_TRUE(cut || abuser->EndsWithin(30000)) << "the abuser was never cut";
  for (int i = 0; i < 2; i++) {
    auto c = Dial("127.0.13." + std::to_string(2 + i));
    ASSERT_TRUE(c) << "newcomer " << i << " was not let in";
    EXPECT_TRUE(ServerSettings(*c)) << "newcomer " << i << ": no SETTINGS";
  }
  uint32_t stream = 3;
  int served = 0;
  for (auto& c : office) served += Serves(*c, stream, ida);
  EXPECT_EQ(served, static_cast<int>(office.size())) << "signed-in connections were shed";
}

class FullServer : public AbuseTest {
 protected:
  FullServer() { options.args = {"--max-connections", "48"}; }
};

// With the server full, newcomers that only send the preface take the room
// of others without a token, never that of signed-in users.
TEST_F(FullServer, NewcomersNeverShedSignedInConnections) {
  User oz = NewUser("oz");
  std::vector<std::unique_ptr<H2Client>> office;
  for (int a = 1; a <= 5; a++) {
    for (int i = 0; i < 8; i++) {
      auto c = SignedIn("127.0.9." + std::to_string(a), oz);
      ASSERT_TRUE(c);
      office.push_back(std::move(c));
    }
  }
  int port = PortOf(srv->addr());
  // Two other /24s, 8 addresses each trying 16 connections.
  Hoard flood1(port, "127.0.10.", 8, 16, true);
  Hoard flood2(port, "127.0.11.", 8, 16, true);
  uint32_t stream = 3;
  int served = 0;
  for (auto& c : office) served += Serves(*c, stream, oz);
  EXPECT_EQ(served, static_cast<int>(office.size())) << "signed-in connections were shed";
  EXPECT_GT(flood1.held() + flood2.held(), 0u) << "the free room went to nobody";
}

class SlowReaders : public AbuseTest {
 protected:
  SlowReaders() { options.args = {"--download-write-seconds", "2"}; }
};

TEST_F(SlowReaders, ADownloadNeverReadGivesItsTurnBack) {
  User pia = NewUser("pia");
  v1::UploadAttachmentRequest up;
  up.set_data(std::string(1 << 20, 'p'));
  up.set_file_name("p.bin");
  v1::UploadAttachmentResponse id;
  ASSERT_TRUE(pia.message->UploadAttachment(pia.Ctx().get(), up, &id).ok());
  v1::DownloadAttachmentRequest dr;
  dr.set_attachment_id(id.attachment_id());
  // Every one of her 4 turns taken by a connection that reads nothing.
  auto c = Dial("127.0.12.1", {{H2Client::kInitialWindowSize, 0}});
  ASSERT_TRUE(c);
  std::string frames;
  for (uint32_t i = 0; i < 4; i++) {
    frames += Call(1 + 2 * i, "/kelpa.v1.MessageService/DownloadAttachment", pia.a.token, dr.SerializeAsString());
  }
  ASSERT_TRUE(c->SendAll(frames).ok());
  // The answers' headers show they were read from the store and wait for
  // the client.
  int started = 0;
  for (auto end = std::chrono::steady_clock::now() + seconds(20);
       started < 4 && std::chrono::steady_clock::now() < end;) {
    auto f = c->Read(1000);
    ASSERT_TRUE(f.ok()) << "the connection ended";
    if (f->has_value() && (*f)->type == H2Client::kHeaders && !((*f)->flags & H2Client::kEndStream)) started++;
  }
  ASSERT_EQ(started, 4) << "downloads answered within 20 s";
  // Her download from a client that reads still gets its turn.
  v1::DownloadAttachmentResponse got;
  grpc::ClientContext gc;
  Authorize(gc, pia.a.token);
  gc.set_deadline(std::chrono::system_clock::now() + seconds(60));
  grpc::Status st = pia.message->DownloadAttachment(&gc, dr, &got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.data().size(), size_t{1} << 20);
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
