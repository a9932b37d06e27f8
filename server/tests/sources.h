// Callers from many loopback addresses: each Via(ip) is a local port whose
// connections are carried on to the server from a socket bound to ip, so
// the server sees ip as the caller's address. Bytes pass unchanged (TLS
// included); a connection ends when either side ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::testing {

class SourceRelay {
 public:
  // server: "127.0.0.1:PORT".
  explicit SourceRelay(const std::string& server) {
    size_t colon = server.rfind(':');
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(colon + 1))));
    inet_pton(AF_INET, server.substr(0, colon).c_str(), &to_.sin_addr);
  }
  ~SourceRelay() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

  // "127.0.0.1:PORT" to dial in place of the server ("" when the port
  // cannot be had).
  std::string Via(const std::string& source_ip) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    socklen_t len = sizeof at;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(lfd, 64) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      close(lfd);
      return "";
    }
    Keep(lfd);
    std::lock_guard<std::mutex> l(mu_);
    threads_.emplace_back([this, lfd, source_ip] { Accept(lfd, source_ip); });
    return "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  }

 private:
  void Keep(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(fd);
    if (stopping_) shutdown(fd, SHUT_RDWR);
  }

  void Accept(int lfd, const std::string& source_ip) {
    for (;;) {
      int in = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      Keep(in);
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Keep(out);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr);
      if (bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(out, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
        shutdown(in, SHUT_RDWR);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      threads_.emplace_back([in, out] { Pump(in, out); });
    }
  }

  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; i++) {
        if (!p[i].revents) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        for (ssize_t off = 0; off < n;) {
          // A closed peer must not end the test process with SIGPIPE.
          ssize_t w = send(p[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            shutdown(a, SHUT_RDWR);
            shutdown(b, SHUT_RDWR);
            return;
          }
          off += w;
        }
      }
    }
  }

  sockaddr_in to_{};
  std::mutex mu_;
  bool stopping_ = false;      // guarded by mu_
  std::vector<int> fds_;       // guarded by mu_; closed at the end
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace kelpa::testing
