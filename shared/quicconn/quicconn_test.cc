// QUIC connections between real sockets on loopback.
#include "shared/quicconn/quicconn.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "shared/punch/gather.h"
#include "shared/punch/socket.h"
#include "shared/punch/stun.h"
#include "shared/punch/testutil.h"

namespace kelpa::quicconn {
namespace {

using namespace std::chrono_literals;
using punch::Addr;
using punch::UdpSocketPtr;

// Binds to port 0 so each call gets its own ephemeral loopback port.
UdpSocketPtr udp() {
  auto s = punch::ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(s.ok()) << s.status().message();
  return *s;
}

Addr addrOf(const UdpSocketPtr& s) { return Addr{0x7f000001, s->LocalAddr().port}; }

// A reproducible byte stream, different per seed.
struct Pattern {
  uint64_t x;
  explicit Pattern(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Each byte is the low byte of the state after one shift-xor step, so a reader that fills in the
  // same order regenerates the same bytes, however the stream is split into reads.
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      p[i] = static_cast<uint8_t>(x);
    }
  }
};

// Writes the pattern in chunks of at most 256 KiB, so 3 MiB takes 12 writes and 64 MiB takes 256.
Status writePattern(Conn& c, uint64_t seed, size_t total) {
  Pattern pat(seed);
  std::vector<uint8_t> buf(256 << 10);
  for (size_t done = 0; done < total;) {
    size_t n = std::min(buf.size(), total - done);
    pat.fill(buf.data(), n);
    auto w = c.Write(buf.data(), n);
    if (!w.ok()) return w.status();
    done += n;
  }
  return Status::Ok();
}

// Reads exactly total bytes and says whether they match the pattern.
Result<bool> readPattern(Conn& c, uint64_t seed, size_t total) {
  Pattern pat(seed);
  std::vector<uint8_t> buf(100000), want(100000);
  bool same = true;
  for (size_t done = 0; done < total;) {
    // Asks for no more than the remainder so nothing past total is consumed; a short read advances
    // the expected pattern by exactly that many bytes.
    auto r = c.Read(buf.data(), std::min(buf.size(), total - done));
    if (!r.ok()) return r.status();
    pat.fill(want.data(), *r);
    // A mismatch does not stop the loop, so the stream is still drained to total before the result
    // is reported.
    if (std::memcmp(buf.data(), want.data(), *r) != 0) same = false;
    done += *r;
  }
  return same;
}

// Stops at the first failed read, whether that is end of stream or an error, and returns what
// arrived before it.
std::string readAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) break;
    out.append(buf, *r);
  }
  return out;
}

struct Pair {
  // Both sockets are made when the Pair is constructed, before any test disables offloads on them.
  UdpSocketPtr serverSock = udp();
  UdpSocketPtr clientSock = udp();
  std::unique_ptr<Listener> listener;
  ConnPtr client, server;

  // Dials, says hello so the stream reaches the listener, and accepts.
  void connect() {
    auto l = Listen(serverSock);
    ASSERT_TRUE(l.ok()) << l.status().message();
    listener = std::move(*l);
    auto c = Dial(Context::Background().WithTimeout(5s), clientSock, addrOf(serverSock));
    ASSERT_TRUE(c.ok()) << c.status().message();
    client = std::move(*c);
    // The listener learns of a connection only when its first stream carries data, so Accept would
    // wait forever without this write.
    ASSERT_TRUE(client->Write("hi", 2).ok());
    auto s = listener->Accept();
    ASSERT_TRUE(s.ok()) << s.status().message();
    server = std::move(*s);
    char buf[2];
    // Each Read asks for one byte, so these two calls collect both bytes however they were split
    // in transit.
    ASSERT_TRUE(server->Read(buf, 1).ok());
    ASSERT_TRUE(server->Read(buf + 1, 1).ok());
    ASSERT_EQ(std::string(buf, 2), "hi");
  }
};

// With the kernel's UDP segmentation and receive offloads, and without
// them on one side or both, as on kernels or paths that lack them.
struct Offloads {
  bool client, server;
};
class QuicConnOffload : public ::testing::TestWithParam<Offloads> {};
// Three cases run: both sides with offload, the server only, and neither side. The name lambda
// turns, for example, {false, true} into "NoClientServerOffload".
INSTANTIATE_TEST_SUITE_P(Sides, QuicConnOffload,
                         ::testing::Values(Offloads{true, true}, Offloads{false, true}, Offloads{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.client ? "Client" : "NoClient") +
                                  (info.param.server ? "Server" : "NoServer") + "Offload";
                         });

TEST_P(QuicConnOffload, CarriesSixtyFourMebibytesBothWays) {
  Pair p;
  // Offloads are turned off before connect so that the whole connection, handshake included, runs
  // without them.
  if (!GetParam().client) p.clientSock->DisableOffload();
  if (!GetParam().server) p.serverSock->DisableOffload();
  ASSERT_NO_FATAL_FAILURE(p.connect());
  constexpr size_t kTotal = 64 << 20;
  // Each side reads while it writes. A writer blocks once its send buffer is full of
  // unacknowledged bytes, and only the peer reading frees window.
  auto clientWrites = std::async(std::launch::async, [&] { return writePattern(*p.client, 1, kTotal); });
  auto serverWrites = std::async(std::launch::async, [&] { return writePattern(*p.server, 2, kTotal); });
  auto serverReads = std::async(std::launch::async, [&] { return readPattern(*p.server, 1, kTotal); });
  auto clientReads = readPattern(*p.client, 2, kTotal);
  ASSERT_TRUE(clientWrites.get().ok());
  ASSERT_TRUE(serverWrites.get().ok());
  auto sr = serverReads.get();
  ASSERT_TRUE(sr.ok()) << sr.status().message();
  ASSERT_TRUE(clientReads.ok()) << clientReads.status().message();
  EXPECT_TRUE(*sr);
  EXPECT_TRUE(*clientReads);

  // The address checks run after the transfer, when the connection has been busy the whole time.
  EXPECT_EQ(p.client->RemoteAddr(), addrOf(p.serverSock).String());
  EXPECT_EQ(p.server->RemoteAddr(), addrOf(p.clientSock).String());
  EXPECT_EQ(p.client->LocalAddr(), p.clientSock->LocalAddr().String());
}

// On a link that takes less than the largest datagrams (path MTU probes
// fail there), segmented runs of the smaller size carry the data. Runs in
// a network namespace of its own (root only), whose loopback takes 1300
// bytes.
TEST(QuicConn, LinkSmallerThanTheDatagramsStillCarriesData) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string failure;
  // unshare changes only the calling thread's network namespace, so it runs on a thread of its own
  // and the test's other threads keep the host network.
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up mtu 1300") != 0) {
      failure = "cannot make the namespace";
      return;
    }
    // The Pair is built after unshare, so its sockets bind to the namespace's loopback with the
    // 1300-byte MTU.
    Pair p;
    p.connect();
    // connect's ASSERTs return only from connect, so a fatal failure is checked here before any
    // data is sent.
    if (::testing::Test::HasFatalFailure()) return;
    constexpr size_t kTotal = 16 << 20;
    auto bound = std::chrono::steady_clock::now() + 30s;  // against a hang
    (void)p.client->SetDeadline(bound);
    (void)p.server->SetDeadline(bound);
    auto writes = std::async(std::launch::async, [&] { return writePattern(*p.client, 5, kTotal); });
    auto got = readPattern(*p.server, 5, kTotal);
    // Failures travel out of the thread as a string, which the main thread checks after join.
    if (!writes.get().ok()) failure = "write failed";
    else if (!got.ok()) failure = got.status().message();
    else if (!*got) failure = "bytes differ";
  });
  inside.join();
  // An empty string means every step inside the thread succeeded.
  EXPECT_EQ(failure, "");
}

TEST(QuicConn, CloseDeliversWhatWasWrittenThenEndOfStream) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  // Close lingers for acknowledgement of written data, so all 3 MiB still reach the server after
  // the client closes.
  ASSERT_TRUE(writePattern(*p.client, 7, 3 << 20).ok());
  ASSERT_TRUE(p.client->Close().ok());
  auto got = readPattern(*p.server, 7, 3 << 20);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(*got);
  char b;
  auto r = p.server->Read(&b, 1);
  // Once the data is out, the next read reports end of stream rather than an error.
  EXPECT_TRUE(r.status().IsEof()) << r.status().message();
  EXPECT_FALSE(p.server->Write("x", 1).ok());
  // The connection's close leaves the sockets open.
  EXPECT_FALSE(p.clientSock->Closed());
  EXPECT_FALSE(p.serverSock->Closed());
}

TEST(QuicConn, ApplicationProtocolMustMatch) {
  struct Case {
    const char* dialed;
    const char* listened;
  } cases[] = {{"other/1", kAlpn}, {kAlpn, "other/1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialed) + " -> " + c.listened);
    auto server = udp();
    auto l = Listen(server, Options{c.listened});
    ASSERT_TRUE(l.ok());
    auto d = Dial(Context::Background().WithTimeout(5s), udp(), addrOf(server), Options{c.dialed});
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.status().message().find("handshake"), std::string::npos) << d.status().message();
  }
}

TEST(QuicConn, DialToASilentAddressFailsWhenTheContextEnds) {
  // This socket is bound but nothing reads it, so the Dial's handshake packets are never answered.
  auto silent = udp();  // reads nothing QUIC, answers nothing
  Context ctx = Context::Background().WithTimeout(400ms);
  auto d = Dial(ctx, udp(), addrOf(silent));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(ctx.Done());
  // A timeout surfaces as kDeadlineExceeded, while the explicit cancel below surfaces as
  // kCanceled.
  EXPECT_EQ(d.status().code(), Code::kDeadlineExceeded) << d.status().message();

  Context cancelled = Context::Background().WithCancel();
  // The thread gets a copy of the context, and cancelling that copy ends the Dial below after
  // about 100 ms.
  std::thread([cancelled] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  }).detach();
  d = Dial(cancelled, udp(), addrOf(silent));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), Code::kCanceled) << d.status().message();
}

TEST(QuicConn, ConnectionWithoutAStreamDoesNotHoldUpLaterOnes) {
  auto server = udp();
  // Both connections come from the same client socket, so the server tells them apart by
  // connection, not by address.
  auto client = udp();  // both dials share one socket, as parallel candidate dials do
  auto l = Listen(server);
  ASSERT_TRUE(l.ok());
  auto idle = Dial(Context::Background().WithTimeout(5s), client, addrOf(server));
  ASSERT_TRUE(idle.ok()) << idle.status().message();
  auto busy = Dial(Context::Background().WithTimeout(5s), client, addrOf(server));
  ASSERT_TRUE(busy.ok()) << busy.status().message();

  // busy writes first, so its stream arrives first and is accepted first even though idle dialled
  // earlier.
  ASSERT_TRUE((*busy)->Write("second", 6).ok());
  auto first = (*l)->Accept();
  ASSERT_TRUE(first.ok());
  char buf[6];
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues until all six arrive.
  while (got < 6) {
    auto r = (*first)->Read(buf + got, 6 - got);
    ASSERT_TRUE(r.ok());
    got += *r;
  }
  EXPECT_EQ(std::string(buf, 6), "second");

  // idle's stream reaches the listener only now, with its first data.
  ASSERT_TRUE((*idle)->Write("late", 4).ok());
  auto second = (*l)->Accept();
  ASSERT_TRUE(second.ok());
  // Closing the client delivers "late" and then end of stream, which is where readAll stops.
  ASSERT_TRUE((*idle)->Close().ok());
  EXPECT_EQ(readAll(**second), "late");
}

TEST(QuicConn, ListenerCloseWakesAcceptAndKeepsAcceptedConnections) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  // The sleep gives this Accept time to start waiting, so Close has to wake it.
  auto waiting = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.listener->Close().ok());
  EXPECT_FALSE(waiting.get().ok());
  // After Close, a new Accept fails at once instead of waiting.
  EXPECT_FALSE(p.listener->Accept().ok());

  // The connection accepted before Close still carries data.
  ASSERT_TRUE(p.client->Write("still", 5).ok());
  char buf[5];
  size_t got = 0;
  while (got < 5) {
    auto r = p.server->Read(buf + got, 5 - got);
    ASSERT_TRUE(r.ok()) << r.status().message();
    got += *r;
  }
  EXPECT_EQ(std::string(buf, 5), "still");
  EXPECT_FALSE(p.serverSock->Closed());
}

TEST(QuicConn, DeadlinesEndWaitingReadsAndCanBeCleared) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  char b;
  ASSERT_TRUE(p.server->SetReadDeadline(std::chrono::steady_clock::now() + 100ms).ok());
  auto r = p.server->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);

  ASSERT_TRUE(p.server->SetDeadline({}).ok());
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return p.client->Write("z", 1);
  });
  r = p.server->Read(&b, 1);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(b, 'z');
  EXPECT_TRUE(later.get().ok());
}

TEST(QuicConn, SocketCarriesStunAndPunchBesideQuic) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  auto stranger = udp();

  // A Binding request to either QUIC socket is answered with the sender's address.
  for (const UdpSocketPtr& s : {p.serverSock, p.clientSock}) {
    // A stranger's STUN Binding request to a socket that is running QUIC is answered on that same
    // socket.
    auto got = punch::Reflexive(*stranger, addrOf(s).String(), 2s);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, addrOf(stranger).String());
  }
  // Punch datagrams are dropped without disturbing anything.
  for (int i = 0; i < 3; i++) punch::Spray(*stranger, {addrOf(p.serverSock).String(), addrOf(p.clientSock).String()}, 2, 1ms);
  // A STUN answer reaches the prober while QUIC runs on the same socket.
  punch::testing::ScriptedResponder responder(punch::testing::EchoAddress());
  for (const UdpSocketPtr& s : {p.serverSock, p.clientSock}) {
    // The request goes out from the QUIC socket itself, so its answer must reach the prober rather
    // than the QUIC layer.
    auto got = punch::Reflexive(*s, responder.Address(), 2s);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, addrOf(s).String());
  }
  // And the connection still carries data both ways.
  ASSERT_TRUE(writePattern(*p.client, 3, 1 << 20).ok());
  ASSERT_TRUE(writePattern(*p.server, 4, 1 << 20).ok());
  // Each side writes 1 MiB before either reads, then both patterns are checked.
  auto a = readPattern(*p.server, 3, 1 << 20);
  auto b = readPattern(*p.client, 4, 1 << 20);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
}

TEST(QuicConn, ClosingTheSocketEndsItsConnectionsAndListener) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.connect());
  auto waiting = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  auto reading = std::async(std::launch::async, [&] {
    char b;
    return p.server->Read(&b, 1);
  });
  std::this_thread::sleep_for(100ms);
  // Closing the server's UDP socket must end both the waiting Accept and the blocked Read.
  ASSERT_TRUE(p.serverSock->Close().ok());
  EXPECT_FALSE(waiting.get().ok());
  auto r = reading.get();
  EXPECT_FALSE(r.ok());
  // The read fails with an error, which the test tells apart from a clean end of stream.
  EXPECT_FALSE(r.status().IsEof());
  EXPECT_FALSE(p.server->Write("x", 1).ok());
}

TEST(QuicConn, ClosedSocketCannotDialOrListen) {
  auto s = udp();
  ASSERT_TRUE(s->Close().ok());
  // Both Dial and Listen fail at once on a socket that is already closed.
  EXPECT_FALSE(Dial(Context::Background().WithTimeout(1s), s, Addr{0x7f000001, 9}).ok());
  EXPECT_FALSE(Listen(s).ok());
}

}  // namespace
}  // namespace kelpa::quicconn
