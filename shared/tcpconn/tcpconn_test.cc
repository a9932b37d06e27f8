/*
 * Exercises TCP connections and listeners over loopback: data in both directions, closing, read
 * deadlines, dial failures and context ends, and dual-stack listening. Connect builds a listener
 * plus a connected client and server pair, running Accept on another thread while Dial runs here.
 */
#include "shared/tcpconn/tcpconn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace kelpa::tcpconn {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> lis;
  ConnPtr client, server;
};

Pair Connect(const std::string& listen_addr = "127.0.0.1:0", const std::string& host = "127.0.0.1") {
  Pair p;
  auto lis = Listen(listen_addr);
  EXPECT_TRUE(lis.ok()) << lis.status().message();
  p.lis = std::move(*lis);
  // Accept blocks until the dial arrives, so it runs on its own thread.
  auto accepted = std::async(std::launch::async, [&] { return p.lis->Accept(); });
  auto c = Dial(Context::Background(), host + ":" + std::to_string(p.lis->Port()));
  EXPECT_TRUE(c.ok()) << c.status().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.ok()) << s.status().message();
  p.client = std::move(*c);
  p.server = std::move(*s);
  return p;
}

std::string ReadAll(Conn& c, size_t n) {
  // Returns fewer than n bytes if a read fails first.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r.ok()) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(TcpConnTest, CarriesBytesBothWaysAndEndsWithEof) {
  Pair p = Connect();
  EXPECT_EQ(p.client->RemoteAddr(), p.lis->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.server->LocalAddr(), p.lis->Addr());

  // 3 MiB is more than the socket buffers hold, so the writer must block until the server reads;
  // writing from another thread keeps the test from deadlocking.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  auto writer = std::async(std::launch::async, [&] { return p.client->Write(big.data(), big.size()); });
  EXPECT_EQ(ReadAll(*p.server, big.size()), big);
  ASSERT_TRUE(writer.get().ok());
  ASSERT_TRUE(p.server->Write("pong", 4).ok());
  EXPECT_EQ(ReadAll(*p.client, 4), "pong");

  ASSERT_TRUE(p.client->Close().ok());
  char b;
  // Close's shutdown sends the peer a FIN, so the server side sees Eof.
  EXPECT_TRUE(p.server->Read(&b, 1).status().IsEof());
  EXPECT_EQ(p.client->Read(&b, 1).status().message(), "use of closed network connection");
  EXPECT_FALSE(p.client->Write("x", 1).ok());
}

TEST(TcpConnTest, CloseWakesAWaitingRead) {
  Pair p = Connect();
  auto reader = std::async(std::launch::async, [&] {
    char b;
    return p.client->Read(&b, 1).status();
  });
  // The read must still be waiting after 100 ms, showing it blocks with no data.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(p.client->Close().ok());
  EXPECT_EQ(reader.get().message(), "use of closed network connection");
}

TEST(TcpConnTest, ReadDeadlines) {
  Pair p = Connect();
  char b;
  // With no data coming, the read times out after about 50 ms.
  EXPECT_TRUE(p.client->SetReadDeadline(std::chrono::steady_clock::now() + 50ms).ok());
  auto r = p.client->Read(&b, 1);
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);
  EXPECT_NE(r.status().message().find("i/o timeout"), std::string::npos) << r.status().message();

  // A deadline set while a read waits applies to that read.
  EXPECT_TRUE(p.client->SetReadDeadline({}).ok());
  auto reader = std::async(std::launch::async, [&] { return p.client->Read(&b, 1).status(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  // A deadline already reached, set while the read waits, wakes it through the eventfd and fails
  // it at once.
  EXPECT_TRUE(p.client->SetReadDeadline(std::chrono::steady_clock::now()).ok());
  EXPECT_EQ(reader.get().code(), Code::kDeadlineExceeded);

  ASSERT_TRUE(p.client->SetDeadline({}).ok());
  ASSERT_TRUE(p.server->Write("z", 1).ok());
  ASSERT_TRUE(p.client->Read(&b, 1).ok());
  EXPECT_EQ(b, 'z');
}

TEST(TcpConnTest, DialFailures) {
  auto lis = Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*lis)->Port());
  // Destroying the listener closes its socket, so the port refuses connections.
  lis->reset();  // nothing listens there now
  auto refused = Dial(Context::Background(), addr);
  EXPECT_EQ(refused.status().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(refused.status().code(), Code::kUnavailable);

  EXPECT_EQ(Dial(Context::Background(), "nocolon").status().message(),
            "dial tcp: address nocolon: missing port in address");
}

// A listener with a full accept queue drops new SYNs, so a dial to it waits
// until its context ends.
TEST(TcpConnTest, DialEndsWithItsContext) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A backlog of 0 lets only a few connections complete, so a later dial gets no answer.
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<ConnPtr> filled;
  Status last;
  // Dials until one fails; each dial's context is cancelled by a second thread, and the first dial
  // that cannot complete should end as cancelled.
  for (int i = 0; i < 8; i++) {
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([ctx] {
      ctx.WaitFor(300ms);
      ctx.Cancel();
    });
    auto c = Dial(ctx, addr);
    canceller.join();
    if (!c.ok()) {
      last = c.status();
      break;
    }
    filled.push_back(std::move(*c));
  }
  EXPECT_EQ(last.message(), "dial tcp " + addr + ": operation was canceled");
  EXPECT_EQ(last.code(), Code::kCanceled);

  // A timeout ends the dial through the deadline path, giving "i/o timeout".
  auto timed = Dial(Context::Background().WithTimeout(100ms), addr);
  EXPECT_EQ(timed.status().message(), "dial tcp " + addr + ": i/o timeout");
  close(fd);
}

TEST(TcpListenerTest, CloseWakesAcceptAndRefusesDials) {
  auto lis = Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.ok());
  auto accepting = std::async(std::launch::async, [&] { return (*lis)->Accept().status(); });
  EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE((*lis)->Close().ok());
  Status s = accepting.get();
  EXPECT_EQ(s.message(), "use of closed network connection");
  // The closed-connection error carries kCanceled.
  EXPECT_EQ(s.code(), Code::kCanceled);
  EXPECT_FALSE((*lis)->Accept().ok());
  // The listening socket was shut down, so a dial to the port fails.
  EXPECT_FALSE(Dial(Context::Background(), "127.0.0.1:" + std::to_string((*lis)->Port())).ok());
}

TEST(TcpListenerTest, AllInterfacesTakeIpv4AndIpv6) {
  Pair v4 = Connect(":0", "127.0.0.1");
  // A listener on ":0" binds the IPv6 wildcard, shown as "[::]:port".
  EXPECT_EQ(v4.lis->Addr().rfind("[::]:", 0), 0u) << v4.lis->Addr();
  // An IPv4 client arrives as a mapped address but prints as plain IPv4.
  EXPECT_EQ(v4.server->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << v4.server->RemoteAddr();
  Pair v6 = Connect(":0", "[::1]");
  EXPECT_EQ(v6.server->RemoteAddr().rfind("[::1]:", 0), 0u) << v6.server->RemoteAddr();
  // The dual-stack listener still holds the port, so a second one fails with kAlreadyExists.
  EXPECT_EQ(Listen(":" + std::to_string(v4.lis->Port())).status().code(), Code::kAlreadyExists);
}

}  // namespace
}  // namespace kelpa::tcpconn
