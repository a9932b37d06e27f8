/*
 * Implements TCP connections and listeners on non-blocking sockets. Each blocking step polls the
 * socket alongside an eventfd, so Close or a deadline change can wake a waiting thread. Dial
 * resolves the address and tries each result with a context-bounded connect, while Listen binds
 * one socket, dual-stack for an empty host. Close shuts a socket down but leaves the descriptor
 * open until the destructor, so a thread still inside Read, Write or Accept wakes up on a number
 * that is still valid.
 */
#include "shared/tcpconn/tcpconn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shared/tcpconn/addr.h"

namespace kelpa::tcpconn {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeepAliveSeconds = 15;

// Disables Nagle and sets keepalive probes after 15 idle seconds, 15 seconds apart; failures are
// ignored.
void Tune(int fd) {
  int one = 1, ka = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? FormatAddr(reinterpret_cast<sockaddr*>(&ss)) : "?";
}

// Milliseconds for poll until t (-1: no limit); 0 when it has passed.
int PollTimeout(Clock::time_point t) {
  // A zero time point means no deadline.
  if (t == Clock::time_point{}) return -1;
  // Rounds up so that 0.4 ms left waits 1 ms instead of timing out early; the result is capped at
  // 2^30 ms to fit an int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void Drain(int efd) {
  uint64_t v;
  // The eventfd is non-blocking, so the loop ends with EAGAIN once the counter is reset.
  while (read(efd, &v, sizeof v) > 0) {
  }
}

void Wake(int efd) {
  uint64_t one = 1;
  // Adds one to the counter, which makes it readable for any poll waiting on it.
  [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
}

class TcpConn : public Conn {
 public:
  TcpConn(int fd) : fd_(fd), local_(SockName(fd, false)), remote_(SockName(fd, true)) {
    // If eventfd fails the value is -1; poll skips negative descriptors, so waits then rely on the
    // socket and timeout alone.
    rwake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wwake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~TcpConn() override {
    close(fd_);
    if (rwake_ >= 0) close(rwake_);
    if (wwake_ >= 0) close(wwake_);
  }

  Result<size_t> Read(void* buf, size_t len) override {
    for (;;) {
      // Checked on every pass, so a Close that woke Wait is reported as a closed connection.
      if (closed_) return ClosedConnError();
      // Returns before recv so a zero-length read is never mistaken for end of stream.
      if (len == 0) return size_t{0};
      ssize_t n = recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      // Our own shutdown also makes recv return 0, so closed_ tells a local Close apart from the
      // peer ending.
      if (n == 0) return closed_ ? Result<size_t>(ClosedConnError()) : Result<size_t>(Status::Eof());
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return OpError("read", errno);
      Status s = Wait(POLLIN, rdeadline_, rwake_, "read");
      if (!s.ok()) return s;
    }
  }

  Result<size_t> Write(const void* buf, size_t len) override {
    size_t done = 0;
    const char* p = static_cast<const char*>(buf);
    // Keeps sending until every byte is out; an error after a partial send returns only the error.
    while (done < len) {
      if (closed_) return ClosedConnError();
      // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of SIGPIPE; OpError maps it to
      // kUnavailable.
      ssize_t n = send(fd_, p + done, len - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A send that returns 0, or fails with EAGAIN, waits for the socket to become writable.
      if (n < 0 && errno != EAGAIN) return OpError("write", errno);
      Status s = Wait(POLLOUT, wdeadline_, wwake_, "write");
      if (!s.ok()) return s;
    }
    return len;
  }

  Status Close() override {
    // A second Close returns the closed-connection error.
    if (closed_.exchange(true)) return ClosedConnError();
    // shutdown wakes a waiting read or write; the descriptor itself is
    // closed only in the destructor so its number cannot be reused while
    // another thread still polls it.
    shutdown(fd_, SHUT_RDWR);
    Wake(rwake_);
    Wake(wwake_);
    return Status::Ok();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Status SetDeadline(TimePoint t) override {
    if (Status s = SetReadDeadline(t); !s.ok()) return s;
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(TimePoint t) override {
    // Stored as a raw count of the steady clock; 0 (a default TimePoint) clears the deadline.
    rdeadline_ = t.time_since_epoch().count();
    // Wakes a waiting read so it picks up the new deadline instead of the one it polled with.
    Wake(rwake_);
    return Status::Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    wdeadline_ = t.time_since_epoch().count();
    Wake(wwake_);
    return Status::Ok();
  }

 private:
  Status OpError(const char* op, int err) const {
    // Resets and broken pipes count as unavailable; any other errno is unknown.
    Code code = err == ECONNRESET || err == EPIPE ? Code::kUnavailable : Code::kUnknown;
    return Status(code, std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + ErrnoText(err));
  }

  // Waits until fd_ is ready for events, the deadline passes or a deadline
  // changes (then the caller looks again).
  Status Wait(short events, const std::atomic<Clock::rep>& deadline, int wake, const char* op) {
    // When the deadline passes during poll, poll returns 0 and this returns Ok; the caller's retry
    // gets EAGAIN again and the next call, now seeing timeout 0, reports the timeout.
    Clock::time_point t{Clock::duration(deadline.load())};
    int timeout = PollTimeout(t);
    if (timeout == 0) return Status(Code::kDeadlineExceeded, std::string(op) + " tcp " + local_ + "->" + remote_ + ": i/o timeout");
    pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int rc = poll(p, 2, timeout);
    // EINTR counts as a normal wake; the caller retries.
    if (rc < 0 && errno != EINTR) return OpError(op, errno);
    // Drained so the same wake does not make the next poll return at once.
    if (p[1].revents) Drain(wake);
    return Status::Ok();
  }

  int fd_, rwake_ = -1, wwake_ = -1;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> rdeadline_{0}, wdeadline_{0};
};

// Non-blocking from creation, so connect returns EINPROGRESS instead of blocking.
int Socket(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// One connect attempt, bounded by ctx (checked every 50 ms: dials are few
// and short, and this needs no wake-up descriptor).
Status ConnectOne(const Context& ctx, const addrinfo* ai, int* out) {
  int fd = Socket(ai->ai_family);
  if (fd < 0) return Status(Code::kUnavailable, "socket: " + ErrnoText(errno));
  // EINPROGRESS is the expected start of a non-blocking connect; other errors fail at once.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    return Status(Code::kUnavailable, "connect: " + ErrnoText(err));
  }
  for (;;) {
    auto deadline = ctx.Deadline();
    // The context is checked before each poll, so a context already ended fails the attempt even
    // if the connection has completed.
    bool past = deadline && Clock::now() >= *deadline;
    if (ctx.Done() || past) {
      close(fd);
      if (past) return Status(Code::kDeadlineExceeded, "i/o timeout");
      return Status(Code::kCanceled, "operation was canceled");
    }
    int timeout = 50;
    // Waits at most until the deadline; max clamps PollTimeout's -1 for a zero deadline to 0.
    if (deadline) timeout = std::max(0, std::min(timeout, PollTimeout(*deadline)));
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, timeout);
    // A poll error also leaves the loop, and SO_ERROR then decides the result.
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // After the socket becomes writable, SO_ERROR holds the connect result, e.g. ECONNREFUSED gives
  // "connect: connection refused".
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    close(fd);
    return Status(Code::kUnavailable, "connect: " + ErrnoText(err));
  }
  *out = fd;
  return Status::Ok();
}

}  // namespace

Result<ConnPtr> Dial(const Context& ctx, const std::string& addr) {
  auto fail = [&](const Status& s) { return s.Wrap("dial tcp " + addr); };
  auto hp = SplitHostPort(addr);
  // Parse errors lack the address, giving "dial tcp: address nocolon: missing port in address".
  if (!hp.ok()) return hp.status().Wrap("dial tcp");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV means the port must be a number; service names fail lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  int gai = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0)
    return Status(Code::kUnavailable, "dial tcp: lookup " + host + ": " +
                                          (gai == EAI_NONAME ? std::string("no such host") : gai_strerror(gai)));
  Status last = Status(Code::kUnavailable, "no address");
  int fd = -1;
  // Stops at the first address that connects; last keeps the most recent failure for the message.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    last = ConnectOne(ctx, ai, &fd);
    // A cancelled or expired context would end every later attempt the same way, so the loop
    // stops.
    if (last.code() == Code::kCanceled || last.code() == Code::kDeadlineExceeded) break;
  }
  freeaddrinfo(res);
  if (fd < 0) return fail(last);
  Tune(fd);
  return ConnPtr(new TcpConn(fd));
}

TcpListener::TcpListener(int fd, int wake, std::string addr, int port)
    : fd_(fd), wake_(wake), addr_(std::move(addr)), port_(port) {}

TcpListener::~TcpListener() {
  close(fd_);
  close(wake_);
}

Result<ConnPtr> TcpListener::Accept() {
  for (;;) {
    // Checked before each accept4, so a Close that woke the poll ends the loop.
    if (closed_) return ClosedConnError();
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Tune(fd);
      return ConnPtr(new TcpConn(fd));
    }
    int err = errno;
    // These errors are transient: wait for a new connection or the Close wake, then retry.
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(p, 2, -1);
      continue;
    }
    // Running out of descriptors or memory is reported as resource exhaustion.
    Code code = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ? Code::kResourceExhausted
                                                                                   : Code::kUnknown;
    return Status(code, "accept tcp " + addr_ + ": " + ErrnoText(err));
  }
}

Status TcpListener::Close() {
  // Unlike TcpConn::Close, a second Close returns Ok.
  if (closed_.exchange(true)) return Status::Ok();
  // Stops listening at once (new dials are refused); the descriptor stays
  // until the destructor so a waiting Accept never polls a reused number.
  shutdown(fd_, SHUT_RDWR);
  Wake(wake_);
  return Status::Ok();
}

std::string TcpListener::Addr() const { return addr_; }

namespace {

// A bound, listening socket for host (empty: every interface, IPv6 and
// IPv4 on one socket) in family, or -1 with errno set.
int ListenOn(const HostPort& hp, int family, std::string* what) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  addrinfo* res = nullptr;
  // A null host with AI_PASSIVE gives the wildcard address.
  int gai = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0) {
    *what = gai_strerror(gai);
    // getaddrinfo reports no errno, so EINVAL stands in for the caller's errno-based message.
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  *what = "socket";
  // Only the first resolved address is tried.
  int fd = Socket(res->ai_family);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Clearing V6ONLY lets the wildcard IPv6 socket also accept IPv4 clients as mapped addresses.
  if (res->ai_family == AF_INET6 && hp.host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  *what = "bind";
  // A listen failure is also labelled "bind" in the message.
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    // Restored because close may change errno, which the caller reads.
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.status().Wrap("listen tcp");
  std::string what;
  // An empty host tries IPv6 first for one dual-stack socket; a named host takes whatever family
  // it resolves to.
  int fd = ListenOn(*hp, hp->host.empty() ? AF_INET6 : AF_UNSPEC, &what);
  if (fd < 0 && hp->host.empty() && errno == EAFNOSUPPORT) fd = ListenOn(*hp, AF_INET, &what);  // IPv6 off
  if (fd < 0) {
    int err = errno;
    // A port already in use maps to kAlreadyExists, as the tests expect.
    return Status(err == EADDRINUSE ? Code::kAlreadyExists : Code::kUnavailable,
                  "listen tcp " + addr + ": " + what + ": " + ErrnoText(err));
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Status(Code::kUnavailable, "listen tcp " + addr + ": eventfd: " + ErrnoText(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads the bound address back, so port 0 reports the port actually chosen and ":0" shows as
  // "[::]:port".
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, FormatAddr(sa), AddrPort(sa)));
}

}  // namespace kelpa::tcpconn
