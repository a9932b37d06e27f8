// Probes and sprays over real sockets on loopback.
#include "shared/punch/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/punch/socket.h"
#include "shared/punch/stun.h"
#include "shared/punch/testutil.h"

namespace kelpa::punch {
namespace {

using testing::EchoAddress;
using testing::ScriptedResponder;

// Binds an ephemeral loopback port, letting the system pick the number.
UdpSocketPtr listenLoopback() {
  auto s = ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(s.ok()) << s.status().message();
  return *s;
}

// The socket's candidate text on loopback, which is also what a loopback STUN responder reports
// for it.
std::string loopbackText(const UdpSocket& s) { return "127.0.0.1:" + std::to_string(s.LocalAddr().port); }

// After a probe the socket must read without a deadline: a datagram sent
// later is delivered, not refused as a timeout.
void expectNoDeadlineLeft(UdpSocket& sock) {
  // A second socket sends one datagram after 100 ms; a leftover deadline would make ReadFrom fail
  // with a timeout before it arrives.
  auto other = listenLoopback();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)other->SendTo("x", 1, Addr{0x7f000001, sock.LocalAddr().port});
  });
  uint8_t buf[1500];
  Status st;
  for (;;) {  // skip what the probe left unread
    auto p = sock.ReadFrom(buf, sizeof buf);
    if (!p.ok()) st = p.status();
    // Stops at the first error or at the datagram from the other socket, draining replies the
    // probe left behind.
    if (!p.ok() || p->from == other->LocalAddr()) break;
  }
  later.join();
  EXPECT_TRUE(st.ok()) << st.message();
}

TEST(Reflexive, IgnoresOtherTransactionsAndNoise) {
  // Answers each request with junk, then a success for another transaction id, then the real
  // answer; only the last may be accepted.
  ScriptedResponder r([](const uint8_t* txid, const Addr& from) {
    uint8_t other[12] = {};
    std::vector<std::vector<uint8_t>> out;
    out.push_back({'n', 'o', 'i', 's', 'e'});
    out.push_back(BindingSuccess(other, Addr{0x01020304, 1}));
    out.push_back(BindingSuccess(txid, from));
    return out;
  });
  auto sock = listenLoopback();
  auto got = Reflexive(*sock, r.Address(), std::chrono::seconds(2));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, loopbackText(*sock));
  expectNoDeadlineLeft(*sock);
}

TEST(Reflexive, SilentServerFailsAndClearsTheDeadline) {
  // With no script the responder only counts requests; the probe must send exactly one and give up
  // after 300 ms.
  ScriptedResponder silent(nullptr);
  auto sock = listenLoopback();
  auto got = Reflexive(*sock, silent.Address(), std::chrono::milliseconds(300));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(silent.Requests(), 1);
  expectNoDeadlineLeft(*sock);
}

TEST(Reflexive, UnresolvableServerFails) {
  auto sock = listenLoopback();
  // No port, a port above 65535, and an IPv6 literal that an IPv4-only lookup cannot use.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "[::1]:3478"}) {
    EXPECT_FALSE(Reflexive(*sock, bad, std::chrono::seconds(2)).ok()) << bad;
  }
}

TEST(GatherFrom, AsksInOrderAndStopsAtTheFirstAnswer) {
  ScriptedResponder silent(nullptr);
  ScriptedResponder first(EchoAddress());
  ScriptedResponder second(EchoAddress());
  auto sock = ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sock.ok());
  int port = (*sock)->LocalAddr().port;
  // The unparsable and the silent servers are passed over, first answers, and second must never be
  // asked.
  auto cands = GatherFrom(**sock, {"127.0.0.1:99999", silent.Address(), first.Address(), second.Address()});
  auto want = LocalCandidates(port);
  want.push_back("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(cands, want);
  EXPECT_EQ(silent.Requests(), 1);
  EXPECT_EQ(first.Requests(), 1);
  EXPECT_EQ(second.Requests(), 0);
}

TEST(GatherFrom, NoServerGivesTheLocalCandidates) {
  auto sock = listenLoopback();
  // With no servers, only the interface addresses remain.
  EXPECT_EQ(GatherFrom(*sock, {}), LocalCandidates(sock->LocalAddr().port));
}

TEST(LocalCandidates, IPv4WithThePortAndNoLoopback) {
  for (const std::string& c : LocalCandidates(4242)) {
    // rfind at position 0 tests for a prefix: no candidate may start with "127.".
    EXPECT_NE(c.rfind("127.", 0), 0u) << c;
    EXPECT_EQ(c.substr(c.size() - 5), ":4242") << c;
    EXPECT_TRUE(ResolveUDP4(c).ok()) << c;
  }
}

TEST(Spray, SendsEachCandidateOncePerRound) {
  auto a = listenLoopback();
  auto b = listenLoopback();
  auto sender = listenLoopback();
  // The unparsable middle candidate is skipped; each target must see exactly six datagrams, all
  // from the sender.
  Spray(*sender, {loopbackText(*a), "not-an-address", loopbackText(*b)}, 6, std::chrono::milliseconds(150));
  for (UdpSocket* s : {a.get(), b.get()}) {
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    int n = 0;
    uint8_t buf[64];
    for (;;) {
      auto p = s->ReadFrom(buf, sizeof buf);
      if (!p.ok()) break;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), p->n), kPunchDatagram);
      EXPECT_EQ(p->from, sender->LocalAddr());
      n++;
    }
    EXPECT_EQ(n, 6);
  }
}

TEST(ParseCandidate, TakesAddressTextsAndLooksUpNothing) {
  // Names, brackets, shortened or hex forms, port 0 or 65536, a missing port, IPv6 and a leading
  // space are all refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"192.0.2.7:50123", true}, {"127.0.0.1:1", true},  {"10.0.0.1:65535", true},
      {"localhost:4000", false}, {"example.com:3478", false}, {"[127.0.0.1]:4000", false},
      {"127.1:4000", false},     {"0x7f.0.0.1:4000", false},  {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false}, {"127.0.0.1", false},       {"::1:4000", false},
      {" 127.0.0.1:4000", false},
  };
  // Every accepted text must print back unchanged, so only canonical dotted forms pass.
  for (const Case& c : cases) {
    auto a = ParseCandidate(c.text);
    EXPECT_EQ(a.ok(), c.ok) << c.text;
    if (a.ok()) {
      EXPECT_EQ(a->String(), c.text);
    }
  }
}

TEST(Spray, AHostNameCandidateGetsNothing) {
  auto a = listenLoopback();
  auto sender = listenLoopback();
  std::string name = "localhost:" + std::to_string(a->LocalAddr().port);
  // localhost would reach a; nothing may arrive, because ParseCandidate never looks names up.
  Spray(*sender, {name}, 2, std::chrono::milliseconds(1));
  (void)a->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  uint8_t buf[64];
  EXPECT_FALSE(a->ReadFrom(buf, sizeof buf).ok()) << "a name was looked up and sprayed at";
}

TEST(UdpSocket, AnswersBindingRequests) {
  auto server = listenLoopback();
  auto client = listenLoopback();
  // The socket answers Binding requests on its own, so a plain socket serves as the STUN server.
  auto got = Reflexive(*client, loopbackText(*server), std::chrono::seconds(2));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, loopbackText(*client));
}

// Counts datagrams handed over, atomically, since HandlePackets runs on the socket's reader
// thread.
class CountingHandler : public PacketHandler {
 public:
  void HandlePackets(const InDatagram* d, size_t count) override { n += static_cast<int>(count); }
  std::atomic<int> n{0};
};

TEST(UdpSocket, HandlerGetsAllButStun) {
  auto sock = listenLoopback();
  auto peer = listenLoopback();
  auto h = std::make_shared<CountingHandler>();
  // Attach keeps the first handler; the second factory goes unused while that one lives.
  EXPECT_EQ(sock->Attach([&] { return h; }), h);
  EXPECT_EQ(sock->Attach([] { return std::make_shared<CountingHandler>(); }), h);

  Addr to{0x7f000001, sock->LocalAddr().port};
  uint8_t tx[12] = {};
  auto stunResponse = BindingSuccess(tx, Addr{1, 2});
  ASSERT_TRUE(peer->SendTo(kPunchDatagram.data(), kPunchDatagram.size(), to).ok());
  // The punch datagram goes to the handler, while the STUN response bypasses it into the inbox for
  // ReadFrom.
  ASSERT_TRUE(peer->SendTo(stunResponse.data(), stunResponse.size(), to).ok());

  uint8_t buf[64];
  auto p = sock->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->n, stunResponse.size());
  // The handler runs on the reader thread; give it the moment it needs.
  for (int i = 0; i < 200 && h->n == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h->n, 1);

  // With the handler gone, readers get everything again.
  h.reset();
  // Attach holds only a weak reference, so after reset a non-STUN datagram reaches ReadFrom.
  ASSERT_TRUE(peer->SendTo(kPunchDatagram.data(), kPunchDatagram.size(), to).ok());
  p = sock->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->n, kPunchDatagram.size());
}

TEST(UdpSocket, CloseWakesAReader) {
  auto sock = listenLoopback();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing from another thread must wake the ReadFrom blocked below.
    EXPECT_TRUE(sock->Close().ok());
  });
  uint8_t buf[16];
  EXPECT_FALSE(sock->ReadFrom(buf, sizeof buf).ok());
  closer.join();
  // After Close, sends fail, and a second Close is a no-op that succeeds.
  EXPECT_FALSE(sock->SendTo("x", 1, Addr{0x7f000001, 9}).ok());
  EXPECT_TRUE(sock->Close().ok());
}

}  // namespace
}  // namespace kelpa::punch
