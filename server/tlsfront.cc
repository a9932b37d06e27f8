#include "server/tlsfront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelpa::server {

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr size_t kBufSize = 64 << 10;

struct Buf {
  char data[kBufSize];
  size_t off = 0, len = 0;
  bool empty() const { return off == len; }
};

enum class Io { kProgress, kWait, kEof, kFail };

// What an SSL call that returned n <= 0 asks for.
Io SslWait(SSL* ssl, int n, short* events) {
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ: *events |= POLLIN; return Io::kWait;
    case SSL_ERROR_WANT_WRITE: *events |= POLLOUT; return Io::kWait;
    case SSL_ERROR_ZERO_RETURN: return Io::kEof;
    default: return Io::kFail;
  }
}

// Waits for the events or the stop signal; false on stop, timeout or error.
bool Wait(int tcp, short tcp_ev, int plain, short plain_ev, int stop, int timeout_ms) {
  pollfd p[3] = {{tcp, tcp_ev, 0}, {stop, POLLIN, 0}, {plain, plain_ev, 0}};
  int n = poll(p, plain >= 0 ? 3 : 2, timeout_ms);
  if (n < 0) return errno == EINTR;
  if (n == 0 || p[1].revents) return false;
  // A hang-up on a side that we do not read from would wake us forever.
  if ((p[0].revents & (POLLERR | POLLHUP)) && !(tcp_ev & POLLIN)) return false;
  if (plain >= 0 && (p[2].revents & (POLLERR | POLLHUP)) && !(plain_ev & POLLIN)) return false;
  return true;
}

bool Handshake(SSL* ssl, int tcp, int stop) {
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTime;
  for (;;) {
    int n = SSL_do_handshake(ssl);
    if (n == 1) return true;
    short ev = 0;
    if (SslWait(ssl, n, &ev) != Io::kWait) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Wait(tcp, ev, -1, 0, stop, static_cast<int>(left.count()))) return false;
  }
}

// Moves bytes both ways until either side ends.
void Pump(SSL* ssl, int tcp, int plain, int stop) {
  auto in = std::make_unique<Buf>();   // TLS -> gRPC
  auto out = std::make_unique<Buf>();  // gRPC -> TLS
  bool tls_eof = false, plain_eof = false;
  for (;;) {
    short tcp_ev = 0, plain_ev = 0;
    bool progress = true;
    while (progress) {
      progress = false;
      tcp_ev = plain_ev = 0;
      // Read TLS until it wants more from the socket: records already
      // buffered inside OpenSSL never wake poll.
      if (in->empty() && !tls_eof) {
        int n = SSL_read(ssl, in->data, sizeof in->data);
        if (n > 0) {
          in->off = 0;
          in->len = static_cast<size_t>(n);
          progress = true;
        } else {
          Io r = SslWait(ssl, n, &tcp_ev);
          if (r == Io::kEof) tls_eof = true;
          if (r == Io::kFail) return;
        }
      }
      if (!in->empty()) {
        ssize_t w = send(plain, in->data + in->off, in->len - in->off, MSG_NOSIGNAL);
        if (w > 0) {
          in->off += static_cast<size_t>(w);
          progress = true;
        } else if (errno == EAGAIN) {
          plain_ev |= POLLOUT;
        } else if (errno == EINTR) {
          progress = true;
        } else {
          return;
        }
      }
      if (out->empty() && !plain_eof) {
        ssize_t r = read(plain, out->data, sizeof out->data);
        if (r > 0) {
          out->off = 0;
          out->len = static_cast<size_t>(r);
          progress = true;
        } else if (r == 0) {
          plain_eof = true;
        } else if (errno == EAGAIN) {
          plain_ev |= POLLIN;
        } else if (errno == EINTR) {
          progress = true;
        } else {
          return;
        }
      }
      if (!out->empty()) {
        int n = SSL_write(ssl, out->data + out->off, static_cast<int>(out->len - out->off));
        if (n > 0) {
          out->off += static_cast<size_t>(n);
          progress = true;
        } else if (SslWait(ssl, n, &tcp_ev) != Io::kWait) {
          return;
        }
      }
    }
    if ((tls_eof && in->empty()) || (plain_eof && out->empty())) return;
    if (!Wait(tcp, tcp_ev, plain, plain_ev, stop, -1)) return;
  }
}

// The caller's address for limits: IPv4 as is, IPv6 by its /64 network
// (one subscriber usually holds a whole one).
std::string IpOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    in6_addr a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    std::memset(&a.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return std::string(buf) + "/64";
  }
  return "?";
}

void TuneTcp(int fd) {
  int one = 1, idle = 60, intvl = 10, cnt = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

}  // namespace

Result<std::unique_ptr<TlsFront>> TlsFront::Listen(const HostPort& at, SSL_CTX* ctx, PeerAddrs& peers) {
  auto fd = BindSocket(at, SOCK_STREAM);
  if (!fd.ok()) {
    SSL_CTX_free(ctx);
    return fd.status();
  }
  return std::unique_ptr<TlsFront>(new TlsFront(*fd, ctx, peers));
}

TlsFront::~TlsFront() {
  Stop();
  close(fd_);
  SSL_CTX_free(ctx_);
}

void TlsFront::Start(grpc::Server* server) {
  server_ = server;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TlsFront::Stop() {
  stop_.Signal();
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return active_ == 0; });
}

void TlsFront::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors: back off instead of spinning.
      if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
      continue;
    }
    TuneTcp(c);
    {
      std::lock_guard<std::mutex> l(mu_);
      active_++;
    }
    std::thread([this, c, ip = IpOf(from)] {
      Serve(c, ip);
      std::lock_guard<std::mutex> l(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
}

void TlsFront::Serve(int tcp, std::string ip) {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) {
    close(tcp);
    return;
  }
  SSL_set_fd(ssl, tcp);
  SSL_set_accept_state(ssl);
  int pair[2] = {-1, -1};
  if (Handshake(ssl, tcp, stop_.fd()) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
    // gRPC owns pair[0] from here on (it must be non-blocking).
    uint64_t rec = peers_.Add(pair[0], ip);
    grpc::AddInsecureChannelFromFd(server_, pair[0]);
    Pump(ssl, tcp, pair[1], stop_.fd());
    peers_.Remove(pair[0], rec);
    SSL_shutdown(ssl);
    close(pair[1]);
  }
  SSL_free(ssl);
  close(tcp);
}

}  // namespace kelpa::server
