/*
 * Turns address text into bound sockets and sockets back into text, and wraps an eventfd that
 * wakes poll loops. BindSocket resolves the host, tries each resolved address in order, and
 * returns the first socket that binds (and, for streams, listens).
 */
#include "server/net.h"

#include "shared/tcpconn/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelpa::server {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&] { return Status(Code::kInvalidArgument, "invalid address " + Quote(text) + " (want HOST:PORT)"); };
  // The listener needs a host and a numeric port on top of the split.
  auto hp = tcpconn::SplitHostPort(std::string(text));
  // At most five digits keeps p within int while it is built; "99999" still passes here and is
  // refused by the range check below.
  if (!hp.ok() || hp->host.empty() || hp->port.size() > 5) return bad();
  int p = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return bad();
  return HostPort{hp->host, p};
}

Result<int> BindSocket(const HostPort& at, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port = std::to_string(at.port);
  int rc = getaddrinfo(at.host.c_str(), port.c_str(), &hints, &res);
  std::string where = at.host + ":" + port;
  if (rc != 0) return Status(Code::kInvalidArgument, "resolve " + where + ": " + gai_strerror(rc));
  // Holds the error of the most recent failed address, so the caller sees why the last candidate
  // failed; it stays this default only when resolution yields no entries.
  Status last(Code::kUnavailable, "no address for " + where);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Close-on-exec and non-blocking are set at creation, leaving no window in which another
    // thread's exec could inherit the descriptor.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Status(Code::kUnavailable, "socket: " + std::string(std::strerror(errno)));
      continue;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted listener bind the port while old connections linger in
    // TIME_WAIT.
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || (type == SOCK_STREAM && listen(fd, 512) != 0)) {
      last = Status(Code::kUnavailable, "listen on " + where + ": " + std::strerror(errno));
      close(fd);
      continue;
    }
    // The address list is freed on both the success and the failure path; fd stays open and
    // belongs to the caller.
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last;
}

std::string FormatAddr(const sockaddr* sa) {
  // buf fits the longest IPv6 text form; IPv6 gets brackets so the port's colon is not read as
  // part of the address, as in "[::1]:443".
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::Signal() {
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

}  // namespace kelpa::server
