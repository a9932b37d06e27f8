// The daemon's punching against a real kelpa-server (127.0.0.1:4443, STUN
// 4444, inside a private network namespace): a running daemon on one side,
// and on the other a device the test plays by hand, answering offers as it
// likes and listening with plain sockets for the punch datagrams.
#include <gtest/gtest.h>

#include <future>

#include "desktop/internal/daemon/daemon.h"
#include "server/testing/test_server.h"
#include "shared/punch/offer.h"
#include "shared/punch/socket.h"
#include "shared/quicconn/quicconn.h"
#include "tests/e2e_nat/signal_peer.h"
#include "tests/support/process.h"

namespace kelpa::testing {
namespace {

using namespace std::chrono_literals;

// Every punch datagram carries exactly these bytes; the owner test compares each datagram it
// receives against them.
constexpr char kPunch[] = "kelpa-punch";

// A plain socket on loopback: whatever is sent to it stays readable.
struct Probe {
  // Port 0 lets the kernel pick a free loopback port, so several probes in one test never collide.
  punch::UdpSocketPtr sock = *punch::ListenUDP("127.0.0.1:0");
  // The bound address as text, used both as a candidate in offers and answers and to match the
  // sender of sprayed datagrams.
  std::string addr = sock->LocalAddr().String();
  // The datagrams that arrive within the time given (or the first `enough`
  // of them, as soon as they are in), with their senders.
  std::vector<std::pair<std::string, std::string>> Drain(std::chrono::milliseconds within,
                                                         size_t enough = SIZE_MAX) {
    // The deadline is set once, so `within` bounds the whole drain rather than each read.
    // Drain(30s, 6) returns as soon as six datagrams are in, while Drain(300ms) always waits the
    // full 300 ms, so an empty result means nothing arrived in that window.
    std::vector<std::pair<std::string, std::string>> got;
    (void)sock->SetReadDeadline(std::chrono::steady_clock::now() + within);
    char buf[1500];
    while (got.size() < enough) {
      auto p = sock->ReadFrom(buf, sizeof buf);
      // A failed read, normally the deadline passing, ends the drain with whatever has been
      // collected.
      if (!p.ok()) break;
      got.push_back({std::string(buf, p->n), p->from.String()});
    }
    return got;
  }
};

// A QUIC listener on loopback, as an owner's punch socket would have.
struct QuicOwner {
  punch::UdpSocketPtr sock = *punch::ListenUDP("127.0.0.1:0");
  // The listener shares the socket, so a punched QUIC connection dialled at `addr` finds a
  // handshake partner on the same port.
  std::unique_ptr<quicconn::Listener> lis = std::move(*quicconn::Listen(sock));
  std::string addr = sock->LocalAddr().String();
};

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

class DaemonPunch : public ::testing::Test {
 protected:
  // The order matters: the account must exist before the daemon's config can carry its token,
  // ensureDevice must run before DeviceID is read, and the peer device must be registered before
  // SignalPeer connects as it.
  void SetUp() override {
    auto srv = TestServer::Start({"", "127.0.0.1:4443", "127.0.0.1:4444"});
    ASSERT_TRUE(srv.ok()) << srv.status().message();
    srv_ = std::move(*srv);
    ch_ = srv_->Channel();
    auto acct = srv_->NewAccount(ch_, "lin");
    ASSERT_TRUE(acct.ok()) << acct.status().message();
    acct_ = *acct;

    d_ = NewDaemon();
    ASSERT_TRUE(d_);
    ASSERT_TRUE(d_->ensureDevice(Context::Background()).ok());
    device_ = cfg_->Get().DeviceID;
    // The thread holds its own copies of the daemon pointer and the context, and it ends when
    // TearDown cancels ctx_.
    run_ = std::thread([d = d_, ctx = ctx_] { (void)d->Run(ctx); });

    // The other side: a second device of the same user.
    auto other = identity::Generate();
    ASSERT_TRUE(other.ok());
    v1::RegisterDeviceRequest req;
    req.set_device_name("peer");
    req.set_ed25519_pubkey(other->Public);
    req.set_platform("windows");
    v1::RegisterDeviceResponse resp;
    grpc::ClientContext cctx;
    Authorize(cctx, acct_.token);
    ASSERT_TRUE(v1::AuthService::NewStub(ch_)->RegisterDevice(&cctx, req, &resp).ok());
    peer_id_ = resp.device_id();
    peer_ = std::make_unique<SignalPeer>(ch_, acct_.token, peer_id_);

    // The daemon is present once what it sends reaches the peer.
    ASSERT_TRUE(WaitUntil(20000, [&] {
      v1::SignalEnvelope hello;
      hello.set_to_device_id(peer_id_);
      hello.set_kind("hello");
      return d_->sendSignal(hello).ok() && peer_->Next(200).has_value();
    }));
  }

  void TearDown() override {
    // Cancelling first makes Run return, so the join cannot block for ever.
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
    peer_.reset();
  }

  std::shared_ptr<daemon::Daemon> NewDaemon() {
    // Each call writes a new file (config-1.json, config-2.json, ...), so a second daemon never
    // shares the first one's config; cfg_ then points at the newest daemon's config.
    cfg_ = std::make_shared<config::Config>(dir_ / ("config-" + std::to_string(++configs_) + ".json"));
    cfg_->Set([&](config::ConfigData& c) {
      c.ServerAddr = "127.0.0.1:4443";
      c.Token = acct_.token;
      c.UserID = acct_.user_id;
    });
    auto key = identity::Generate();
    auto ctrl = control::Client::Dial(cfg_);
    // Returns nullptr when key generation or dialling fails, which the callers' ASSERT_TRUE turns
    // into a test failure.
    if (!key.ok() || !ctrl.ok()) return nullptr;
    return daemon::Daemon::NewWithClient(cfg_, *key, *ctrl);
  }

  // Starts a punch towards the peer and waits for its offer.
  std::future<Result<ConnPtr>> Punch(punch::Offer* offer) {
    // PunchConn blocks until an answer comes, and the answer can only be sent after the offer is
    // read here, so the punch runs on its own thread with a 30 s limit.
    auto f = std::async(std::launch::async,
                        [d = d_, id = peer_id_] { return d->PunchConn(Context::Background().WithTimeout(30s), id); });
    // Waits up to the default 20 s; if the offer does not parse, *offer keeps its old value and
    // the expectations record the failure.
    auto env = peer_->Next();
    EXPECT_TRUE(env);
    if (env) {
      EXPECT_EQ(env->kind(), "punch-offer");
      EXPECT_EQ(env->from_device_id(), device_);
      auto o = punch::ParseOffer(env->payload());
      EXPECT_TRUE(o.ok());
      if (o.ok()) *offer = *o;
    }
    return f;
  }

  void Answer(const std::string& session, const std::vector<std::string>& cands) {
    ASSERT_TRUE(peer_->Send(device_, "punch-answer", punch::Offer{session, cands}.Marshal()));
  }

  // One full round: offer, answer with the offer's own session id, then the punch result.
  Result<ConnPtr> PunchAnswered(const std::vector<std::string>& cands) {
    punch::Offer offer;
    auto f = Punch(&offer);
    Answer(offer.s, cands);
    return f.get();
  }

  TempDir dir_;
  int configs_ = 0;
  std::unique_ptr<TestServer> srv_;
  std::shared_ptr<grpc::Channel> ch_;
  TestServer::Account acct_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<daemon::Daemon> d_;
  std::string device_, peer_id_;
  Context ctx_ = Context::Background().WithCancel();
  std::thread run_;
  std::unique_ptr<SignalPeer> peer_;
};

TEST_F(DaemonPunch, FirstOfTwoAnswersIsUsedAndTheSecondDropped) {
  QuicOwner owner;
  Probe second;
  punch::Offer offer;
  auto f = Punch(&offer);
  // The session id is 36 characters long, and the daemon always offers at least one candidate of
  // its own.
  EXPECT_EQ(offer.s.size(), 36u);
  EXPECT_FALSE(offer.a.empty());
  Answer(offer.s, {owner.addr});
  Answer(offer.s, {second.addr});
  auto conn = f.get();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ((*conn)->RemoteAddr(), owner.addr);
  // Writing "ping" and reading it on the owner's accepted stream shows that the connection carries
  // data, not just that it was returned.
  ASSERT_TRUE((*conn)->Write("ping", 4).ok());
  auto in = owner.lis->Accept();
  ASSERT_TRUE(in.ok());
  char buf[4];
  ASSERT_TRUE((*in)->Read(buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Nothing reaches the second address, so only the first answer for a session is acted on.
  EXPECT_TRUE(second.Drain(300ms).empty()) << "the second answer was sprayed";

  // Delivering the dropped answer did not hold up the signalling stream.
  QuicOwner next;
  // A fresh punch must still get its offer through within 20 s, which it could not if handling the
  // dropped answer had stalled the signalling stream.
  auto again = PunchAnswered({next.addr});
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->RemoteAddr(), next.addr);
}

TEST_F(DaemonPunch, AnswerAfterEightSecondsIsIgnored) {
  punch::Offer offer;
  auto f = Punch(&offer);
  // No answer is sent, so the punch fails with this message once the daemon stops waiting.
  auto late = f.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().message(), "punch: no answer from owner");

  Probe probe;
  // The stale answer is sent before the new punch, so it is delivered first and must be neither
  // used nor sprayed.
  Answer(offer.s, {probe.addr});
  QuicOwner owner;
  auto conn = PunchAnswered({owner.addr});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ((*conn)->RemoteAddr(), owner.addr);
  EXPECT_TRUE(probe.Drain(300ms).empty()) << "the late answer was sprayed";
}

TEST_F(DaemonPunch, AnswersThatGiveNothingToDial) {
  Probe probe;
  struct Case {
    std::vector<std::string> cands;
    std::string err;
  } cases[] = {
      {{}, "punch: owner returned no candidates"},
      // None of these is an IPv4 address, so nothing may be dialled.
      {{"[::1]:" + std::to_string(probe.sock->LocalAddr().port), "no-port", "127.0.0.1:70000", ""},
       "punch: no candidate reachable"},
  };
  for (const Case& c : cases) {
    auto r = PunchAnswered(c.cands);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.err);
  }
  EXPECT_TRUE(probe.Drain(300ms).empty());
}

TEST_F(DaemonPunch, ClosingThePunchedConnectionClosesItsSocket) {
  QuicOwner owner;
  auto conn = PunchAnswered({owner.addr});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // While the connection is open, binding its port on the wildcard address fails because the
  // attempt's socket still holds it; after Close the same bind succeeds.
  std::string local = "0.0.0.0:" + std::to_string(PortOf((*conn)->LocalAddr()));
  EXPECT_FALSE(punch::ListenUDP(local).ok()) << "the attempt's socket is not " << local;
  ASSERT_TRUE((*conn)->Close().ok());
  EXPECT_TRUE(punch::ListenUDP(local).ok());
}

TEST_F(DaemonPunch, AnEndedContextGivesItsError) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Context expired = Context::Background().WithTimeout(1ms);
  struct Case {
    Context ctx;
    std::string err;
  } cases[] = {{cancelled, "context canceled"}, {expired, "context deadline exceeded"}};
  for (const Case& c : cases) {
    // The context is already cancelled or given only 1 ms, and the message reflects which of the
    // two ended it.
    auto r = d_->PunchConn(c.ctx, peer_id_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.err);
  }
}

TEST_F(DaemonPunch, OwnerSpraysAtMostEightOfAPeersCandidatesKeepingTheLast) {
  std::vector<Probe> probes(9);
  std::vector<std::string> addrs;
  for (const Probe& p : probes) addrs.push_back(p.addr);
  // The list becomes [p0, p0, p1, …, p8]: ten entries, nine distinct. With a cap of eight that
  // keeps the last, p0 to p6 and p8 are sprayed and p7 is dropped.
  addrs.insert(addrs.begin() + 1, probes.front().addr);  // a repeat counts once
  ASSERT_TRUE(peer_->Send(device_, "punch-offer", punch::Offer{"s-many", addrs}.Marshal()));
  // Consumes the owner's answer so it cannot be mistaken for a later envelope.
  ASSERT_TRUE(peer_->Next());
  // Six rounds each, however slowly the rounds come; then nothing more.
  EXPECT_EQ(probes.front().Drain(30s, 6).size(), 6u);
  EXPECT_EQ(probes[6].Drain(30s, 6).size(), 6u);
  EXPECT_EQ(probes.back().Drain(30s, 6).size(), 6u) << "the last, where the public address goes";
  EXPECT_TRUE(probes[7].Drain(300ms).empty());
  // After six rounds each, nothing more arrives at the sprayed addresses within 300 ms.
  for (size_t i : {size_t{0}, size_t{6}, probes.size() - 1}) EXPECT_TRUE(probes[i].Drain(300ms).empty()) << i;
}

TEST_F(DaemonPunch, WithoutSignallingStreamFailsAfterGathering) {
  // A second daemon whose Run is never started, so it has no signalling stream.
  auto idle = NewDaemon();  // never run: no signalling stream
  ASSERT_TRUE(idle);
  auto r = idle->PunchConn(Context::Background(), peer_id_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "signal stream not connected");
  // The failure happens before any offer is sent, so the peer receives nothing.
  EXPECT_FALSE(peer_->Next(300).has_value());
}

TEST_F(DaemonPunch, OwnerAnswersOffersAndSpraysFromItsPunchSocket) {
  Probe probe;
  // An offer with an empty session and an offer with no candidates are sent back to back; the
  // first answer to arrive must be the second one's.
  ASSERT_TRUE(peer_->Send(device_, "punch-offer", punch::Offer{"", {probe.addr}}.Marshal()));
  ASSERT_TRUE(peer_->Send(device_, "punch-offer", punch::Offer{"s-none", {}}.Marshal()));
  auto a = peer_->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind(), "punch-answer");
  EXPECT_EQ(a->from_device_id(), device_);
  auto none = punch::ParseOffer(a->payload());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->s, "s-none");
  // Only loopback here; the central server's responder saw 127.0.0.1.
  ASSERT_EQ(none->a.size(), 1u);
  std::string cand = none->a[0];
  EXPECT_EQ(cand.rfind("127.0.0.1:", 0), 0u) << cand;

  ASSERT_TRUE(peer_->Send(device_, "punch-offer", punch::Offer{"s-probe", {probe.addr}}.Marshal()));
  a = peer_->Next();
  ASSERT_TRUE(a);
  auto answered = punch::ParseOffer(a->payload());
  ASSERT_TRUE(answered.ok());
  // The owner's answer repeats the offer's session and gives the same single candidate as before.
  EXPECT_EQ(*answered, (punch::Offer{"s-probe", {cand}}));
  // Six rounds from the punch socket; the offer without a session got none.
  auto got = probe.Drain(30s, 6);
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(probe.Drain(300ms).empty()) << "more than six rounds";
  for (const auto& [data, from] : got) {
    EXPECT_EQ(data, kPunch);
    // Each datagram comes from the candidate's address, so the spray leaves from the very socket
    // that was reported.
    EXPECT_EQ(from, cand);
  }
  // No reply to the offer with an empty session ever arrives.
  EXPECT_FALSE(peer_->Next(300).has_value());
}

TEST(DaemonStunServer, CentralServersResponderOnPort4444) {
  TempDir dir;
  struct Case {
    std::string server, stun;
  } cases[] = {
      {"localhost:4443", "localhost:4444"},
      {"192.0.2.10:443", "192.0.2.10:4444"},
      {"[2001:db8::7]:4443", "[2001:db8::7]:4444"},
      {"[::1]:4443", "[::1]:4444"},
      {"2001:db8::7:4443", ""},  // cannot be split into host and port
      {"localhost", ""},
      {"", ""},
  };
  // The host is kept and the port becomes 4444, with IPv6 brackets kept. An unbracketed IPv6
  // address, a missing port or an empty address gives an empty STUN address. Reusing the same
  // config path for every case is harmless because each case sets ServerAddr before building its
  // daemon.
  for (const Case& c : cases) {
    auto cfg = std::make_shared<config::Config>(dir / "config.json");
    cfg->Set([&](config::ConfigData& d) { d.ServerAddr = c.server; });
    auto d = daemon::Daemon::NewWithClient(cfg, *identity::Generate(), nullptr);
    EXPECT_EQ(d->stunServer(), c.stun) << c.server;
  }
}

}  // namespace
}  // namespace kelpa::testing
