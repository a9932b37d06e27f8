// One-way bulk throughput of a QUIC stream connection against a plain TCP
// connection, both on loopback.
//
//   quic_throughput_bench [MiB] [runs] [tcp|quic|both] [loss]
//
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
constexpr size_t kWrite = 256 << 10;

double mibPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

double tcpRun(size_t total) {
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
  auto start = Clock::now();
  std::thread writer([&] {
    std::vector<char> buf(kWrite, 'k');
    for (size_t done = 0; done < total;) {
      ssize_t n = write(c, buf.data(), std::min(buf.size(), total - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kWrite);
  size_t got = 0;
  while (got < total) {
    ssize_t n = read(s, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  auto took = Clock::now() - start;
  writer.join();
  close(c);
  close(s);
  close(ls);
  return mibPerSecond(got, took);
}

double quicRun(size_t total) {
  using namespace kelpa;
  auto serverSock = punch::ListenUDP("127.0.0.1:0");
  auto clientSock = punch::ListenUDP("127.0.0.1:0");
  if (!serverSock.ok() || !clientSock.ok()) exit(1);
  auto listener = quicconn::Listen(*serverSock);
  if (!listener.ok()) exit(1);
  punch::Addr to{0x7f000001, (*serverSock)->LocalAddr().port};
  auto client = quicconn::Dial(Context::Background().WithTimeout(std::chrono::seconds(5)), *clientSock, to);
  if (!client.ok()) {
    fprintf(stderr, "%s\n", client.status().message().c_str());
    exit(1);
  }
  auto start = Clock::now();
  std::thread writer([&] {
    std::vector<char> buf(kWrite, 'k');
    for (size_t done = 0; done < total;) {
      size_t n = std::min(buf.size(), total - done);
      if (!(*client)->Write(buf.data(), n).ok()) break;
      done += n;
    }
  });
  auto server = (*listener)->Accept();
  if (!server.ok()) exit(1);
  std::vector<char> buf(kWrite);
  size_t got = 0;
  while (got < total) {
    auto n = (*server)->Read(buf.data(), buf.size());
    if (!n.ok()) break;
    got += *n;
  }
  auto took = Clock::now() - start;
  writer.join();
  (*client)->Close();
  (*server)->Close();
  return mibPerSecond(got, took);
}

// CPU seconds (user and system) this process has used.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";
  double loss = argc > 4 ? std::atof(argv[4]) : 0;
  if (loss > 0) {
    if (!getenv("KELPA_QUIC_BENCH_IN_NETNS")) {
      return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, "KELPA_QUIC_BENCH_IN_NETNS", argc, argv);
    }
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
    double c0 = cpuSeconds();
    if (only != "quic") tcp.push_back(tcpRun(total));
    double c1 = cpuSeconds();
    if (only != "tcp") quic.push_back(quicRun(total));
    double c2 = cpuSeconds();
    tcpCpu.push_back((c1 - c0) / (static_cast<double>(total) / (1 << 30)));
    quicCpu.push_back((c2 - c1) / (static_cast<double>(total) / (1 << 30)));
  }
  printf("loopback, %zu MiB one way, median of %d runs, UDP loss %.3f\n", mib, runs, loss);
  if (!tcp.empty()) printf("tcp   %9.1f MiB/s   %.2f CPU s per GiB\n", median(tcp), median(tcpCpu));
  if (!quic.empty()) printf("quic  %9.1f MiB/s   %.2f CPU s per GiB\n", median(quic), median(quicCpu));
  if (!tcp.empty() && !quic.empty()) printf("quic/tcp ratio %.3f\n", median(quic) / median(tcp));
  return 0;
}
