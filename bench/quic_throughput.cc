// One-way bulk throughput of a QUIC stream connection against a plain TCP
// connection, both on loopback.
//
//   quic_throughput_bench [MiB] [runs] [tcp|quic|both] [loss] [bulk|rpc]
//
// rpc: instead of one-way bulk, 16-byte requests each answered with 1 MiB,
// one at a time, as a mount's reads go.
// With a loss share (for example 0.01) the bench runs itself inside a
// private network namespace whose loopback drops that share of UDP
// datagrams at random (root needed); TCP is left alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "shared/punch/socket.h"
#include "shared/quicconn/quicconn.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each bulk write and each server read moves at most 256 KiB (262144 bytes), so 256 MiB one way
// takes at least 1024 writes.
constexpr size_t kWrite = 256 << 10;

// Rate in binary megabytes: 268435456 bytes over 0.5 s gives 256 / 0.5 = 512 MiB/s.
double mibPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// One connected pair of byte streams, with plain reads and writes.
struct Pair {
  // Reads return the byte count, 0 at the end or a negative value on error; writes return true
  // only when all n bytes went out; close ends both sides at once.
  std::function<long(void*, size_t)> clientRead, serverRead;
  std::function<bool(const void*, size_t)> clientWrite, serverWrite;
  std::function<void()> close;
};

// Listens on a loopback port the kernel picks, connects to it and accepts, so both ends live in
// this process; Nagle is off on both so the 16-byte rpc requests leave at once.
Pair tcpPair() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t sl = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
  listen(ls, 1);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("connect");
    exit(1);
  }
  int s = accept(ls, nullptr, nullptr);
  close(ls);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Each lambda captures only its descriptor; the write side loops over short writes and gives up
  // on the first zero or negative return.
  auto rd = [](int fd) { return [fd](void* p, size_t n) { return static_cast<long>(read(fd, p, n)); }; };
  auto wr = [](int fd) {
    return [fd](const void* p, size_t n) {
      for (size_t done = 0; done < n;) {
        ssize_t k = write(fd, static_cast<const char*>(p) + done, n - done);
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
      }
      return true;
    };
  };
  return Pair{rd(c), rd(s), wr(c), wr(s), [c, s] {
                close(c);
                close(s);
              }};
}

// Builds a QUIC client and server on two UDP sockets bound to ephemeral loopback ports and returns
// their streams as a Pair; any failure ends the process.
Pair quicPair() {
  using namespace kelpa;
  auto serverSock = punch::ListenUDP("127.0.0.1:0");
  auto clientSock = punch::ListenUDP("127.0.0.1:0");
  if (!serverSock.ok() || !clientSock.ok()) exit(1);
  std::shared_ptr<quicconn::Listener> listener;
  if (auto l = quicconn::Listen(*serverSock); l.ok()) {
    listener = std::move(*l);
  } else {
    exit(1);
  }
  punch::Addr to{0x7f000001, (*serverSock)->LocalAddr().port};
  auto client = quicconn::Dial(Context::Background().WithTimeout(std::chrono::seconds(5)), *clientSock, to);
  if (!client.ok()) {
    fprintf(stderr, "%s\n", client.status().message().c_str());
    exit(1);
  }
  std::shared_ptr<Conn> c = std::move(*client);
  if (!c->Write("!", 1).ok()) exit(1);  // the stream reaches the listener with its first byte
  auto accepted = listener->Accept();
  if (!accepted.ok()) exit(1);
  std::shared_ptr<Conn> s = std::move(*accepted);
  char first;
  // The server consumes the marker byte here, so it never counts toward a measured run.
  if (!s->Read(&first, 1).ok()) exit(1);
  auto rd = [](std::shared_ptr<Conn> k) {
    return [k](void* p, size_t n) {
      auto r = k->Read(p, n);
      return r.ok() ? static_cast<long>(*r) : -1L;
    };
  };
  auto wr = [](std::shared_ptr<Conn> k) {
    return [k](const void* p, size_t n) { return k->Write(p, n).ok(); };
  };
  // The close function captures the listener and this socket pair by value next to both streams,
  // so the Pair carries them as long as it exists.
  auto socks = std::make_pair(*serverSock, *clientSock);
  return Pair{rd(c), rd(s), wr(c), wr(s), [c, s, listener, socks] {
                (void)c->Close();
                (void)s->Close();
              }};
}

// One way: the client writes total bytes, the server reads them.
double bulkRun(Pair p, size_t total) {
  // The clock covers the writer thread's start and stops when the reader has total bytes or the
  // stream ends, before the join; only bytes actually read count.
  auto start = Clock::now();
  std::thread writer([&] {
    std::vector<char> buf(kWrite, 'k');
    for (size_t done = 0; done < total;) {
      size_t n = std::min(buf.size(), total - done);
      if (!p.clientWrite(buf.data(), n)) break;
      done += n;
    }
  });
  std::vector<char> buf(kWrite);
  size_t got = 0;
  while (got < total) {
    long n = p.serverRead(buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  auto took = Clock::now() - start;
  writer.join();
  p.close();
  return mibPerSecond(got, took);
}

// Loops over short reads until n bytes arrived; false as soon as a read returns 0 or less.
bool readFull(const std::function<long(void*, size_t)>& rd, char* p, size_t n) {
  while (n > 0) {
    long k = rd(p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// As a mount reads: a small request, then an answer of 1 MiB, one at a
// time until total bytes came back.
double rpcRun(Pair p, size_t total) {
  // Round trips come in whole MiB: total 256 MiB gives 256 requests of 16 bytes, and the server
  // thread counts answers the same way so both sides stop together.
  constexpr size_t kAnswer = 1 << 20;
  std::thread server([&] {
    std::vector<char> answer(kAnswer, 'a');
    char req[16];
    for (size_t done = 0; done < total; done += kAnswer) {
      if (!readFull(p.serverRead, req, sizeof req) || !p.serverWrite(answer.data(), answer.size())) return;
    }
  });
  std::vector<char> buf(kAnswer);
  char req[16] = {};
  auto start = Clock::now();
  size_t got = 0;
  for (; got < total; got += kAnswer) {
    if (!p.clientWrite(req, sizeof req) || !readFull(p.clientRead, buf.data(), kAnswer)) break;
  }
  auto took = Clock::now() - start;
  server.join();
  p.close();
  return mibPerSecond(got, took);
}

// CPU seconds (user and system) this process has used.
double cpuSeconds() {
  // RUSAGE_SELF sums every thread of the process, so the figure covers both ends of the pair and
  // the helper thread.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts a copy; with an even count it returns the upper of the two middle values, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Positional arguments are MiB, runs, tcp|quic|both, loss, bulk|rpc; rpc is only seen when a
  // loss value is given too.
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";
  bool rpc = argc > 5 && std::string(argv[5]) == "rpc";
  double loss = argc > 4 ? std::atof(argv[4]) : 0;
  if (loss > 0) {
    if (!getenv("KELPA_QUIC_BENCH_IN_NETNS")) {
      return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, "KELPA_QUIC_BENCH_IN_NETNS", argc, argv);
    }
    // The rule drops that share of UDP datagrams arriving on lo, so 0.01 drops about one in a
    // hundred; TCP is not matched.
    std::string rule = "iptables -A INPUT -i lo -p udp -m statistic --mode random --probability " +
                       std::to_string(loss) + " -j DROP";
    if (std::system(rule.c_str()) != 0) {
      fprintf(stderr, "cannot set up the loss: %s\n", rule.c_str());
      return 1;
    }
  }
  size_t total = mib << 20;
  std::vector<double> tcp, quic, tcpCpu, quicCpu;
  for (int i = 0; i < runs; i++) {
    // Each run gets a fresh pair, so connection setup falls inside the CPU interval while the
    // throughput clock starts only inside the run.
    auto run = rpc ? rpcRun : bulkRun;
    double c0 = cpuSeconds();
    if (only != "quic") tcp.push_back(run(tcpPair(), total));
    double c1 = cpuSeconds();
    if (only != "tcp") quic.push_back(run(quicPair(), total));
    double c2 = cpuSeconds();
    // CPU seconds per GiB: 0.5 CPU s for 256 MiB (0.25 GiB) gives 2.0.
    tcpCpu.push_back((c1 - c0) / (static_cast<double>(total) / (1 << 30)));
    quicCpu.push_back((c2 - c1) / (static_cast<double>(total) / (1 << 30)));
  }
  printf("loopback, %zu MiB %s, median of %d runs, UDP loss %.3f\n", mib, rpc ? "in 1 MiB answers" : "one way", runs,
         loss);
  if (!tcp.empty()) printf("tcp   %9.1f MiB/s   %.2f CPU s per GiB\n", median(tcp), median(tcpCpu));
  if (!quic.empty()) printf("quic  %9.1f MiB/s   %.2f CPU s per GiB\n", median(quic), median(quicCpu));
  if (!tcp.empty() && !quic.empty()) printf("quic/tcp ratio %.3f\n", median(quic) / median(tcp));
  return 0;
}
