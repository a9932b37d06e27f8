#include "server/tlsfront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace kelpa::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufSize = 32 << 10;
// Rounds of moving bytes one connection gets before the others have a turn.
constexpr int kRoundsPerTurn = 32;
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLen = sizeof kPreface - 1;

struct Buf {
  char data[kBufSize];
  size_t off = 0, len = 0;
  bool empty() const { return off == len; }
};

enum class Io { kProgress, kWait, kEof, kFail };

// What an SSL call that returned n <= 0 asks for. The thread's error queue
// is shared by every connection of a loop, so each SSL call starts with it
// cleared; a stale entry would fail the next connection.
Io SslWait(SSL* ssl, int n, uint32_t* events) {
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ: *events |= EPOLLIN; return Io::kWait;
    case SSL_ERROR_WANT_WRITE: *events |= EPOLLOUT; return Io::kWait;
    case SSL_ERROR_ZERO_RETURN: return Io::kEof;
    default: return Io::kFail;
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


// Closes at once with a reset: a refused caller leaves nothing behind.
void Refuse(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

struct TlsFront::Conn {
  enum Stage { kHandshake, kPreface, kPump };
  uint64_t id = 0;
  int tcp = -1;
  int plain = -1;    // our end of the socket pair, once handed to gRPC
  int grpc_fd = -1;  // gRPC's end (gRPC owns it)
  uint64_t peer_rec = 0;
  SSL* ssl = nullptr;
  std::string ip;
  Stage stage = kHandshake;
  Clock::time_point deadline;
  std::unique_ptr<Buf> in, out;  // TLS -> gRPC, gRPC -> TLS; only while in use
  bool tls_eof = false, plain_eof = false;
  uint32_t tcp_reg = 0, plain_reg = 0;
};

// One event loop and the connections it serves. Everything but `incoming`
// and `stop` belongs to the loop's thread.
struct TlsFront::Loop {
  explicit Loop(TlsFront& f) : front(f), ep(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake.fd(), &e);
  }
  ~Loop() { close(ep); }

  void Give(int fd, std::string ip) {
    {
      std::lock_guard<std::mutex> l(mu);
      incoming.emplace_back(fd, std::move(ip));
    }
    wake.Signal();
  }
  void End() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    wake.Signal();
  }

  void Run();
  // Takes what the acceptor gave; false when the loop is to end.
  bool TakeIncoming();
  void Adopt(int fd, std::string ip);
  // Moves the connection on as far as it goes now and waits for what it
  // needs next; closes it when it is over.
  void Turn(Conn& c);
  // false when the connection is over; *more when it stopped with work left.
  bool Step(Conn& c, uint32_t* tcp_ev, uint32_t* plain_ev, bool* more);
  bool Handoff(Conn& c);
  bool Pump(Conn& c, uint32_t* tcp_ev, uint32_t* plain_ev, bool* more);
  void Watch(int fd, uint64_t key, uint32_t want, uint32_t* reg, bool add);
  void Close(Conn& c);
  void CloseAll();

  TlsFront& front;
  int ep;
  Waker wake;
  std::thread th;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> incoming;
  bool stop = false;

  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_id = 1;
  std::multimap<Clock::time_point, uint64_t> deadlines;
  std::vector<uint64_t> again;  // connections with work left after their turn
};

// epoll keys: 0 is the waker, otherwise the connection id times two, plus
// one for its plaintext side.
void TlsFront::Loop::Run() {
  epoll_event evs[256];
  for (;;) {
    int timeout = -1;
    if (!again.empty()) {
      timeout = 0;
    } else if (!deadlines.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
    }
    int n = epoll_wait(ep, evs, 256, timeout);
    if (n < 0 && errno != EINTR) n = 0;
    for (int i = 0; i < n; i++) {
      uint64_t key = evs[i].data.u64;
      if (key == 0) {
        if (!TakeIncoming()) {
          CloseAll();
          return;
        }
        continue;
      }
      auto it = conns.find(key >> 1);
      if (it == conns.end()) continue;  // closed earlier in this batch
      Conn& c = *it->second;
      uint32_t reg = (key & 1) ? c.plain_reg : c.tcp_reg;
      // A hang-up on a side that we do not read from would wake us forever.
      if ((evs[i].events & (EPOLLERR | EPOLLHUP)) && !(reg & EPOLLIN)) {
        Close(c);
        continue;
      }
      Turn(c);
    }
    std::vector<uint64_t> now_again;
    now_again.swap(again);
    for (uint64_t id : now_again) {
      auto it = conns.find(id);
      if (it != conns.end()) Turn(*it->second);
    }
    auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      auto it = conns.find(id);
      if (it != conns.end() && it->second->stage != Conn::kPump && it->second->deadline <= now) Close(*it->second);
    }
  }
}

bool TlsFront::Loop::TakeIncoming() {
  uint64_t drain;
  (void)!read(wake.fd(), &drain, sizeof drain);
  std::vector<std::pair<int, std::string>> got;
  {
    std::lock_guard<std::mutex> l(mu);
    got.swap(incoming);
    if (stop) {
      for (auto& [fd, ip] : got) {
        close(fd);
        front.Gone(ip, false);
      }
      return false;
    }
  }
  for (auto& [fd, ip] : got) Adopt(fd, std::move(ip));
  return true;
}

void TlsFront::Loop::Adopt(int fd, std::string ip) {
  SSL* ssl = SSL_new(front.ctx_);
  if (!ssl) {
    Refuse(fd);
    front.Gone(ip, false);
    return;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  auto c = std::make_unique<Conn>();
  c->id = next_id++;
  c->tcp = fd;
  c->ssl = ssl;
  c->ip = std::move(ip);
  c->deadline = Clock::now() + front.limits_.handshake;
  deadlines.emplace(c->deadline, c->id);
  Watch(fd, c->id << 1, EPOLLIN, &c->tcp_reg, true);
  conns.emplace(c->id, std::move(c));
}

void TlsFront::Loop::Watch(int fd, uint64_t key, uint32_t want, uint32_t* reg, bool add) {
  if (!add && want == *reg) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = key;
  epoll_ctl(ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
  *reg = want;
}

void TlsFront::Loop::Turn(Conn& c) {
  uint32_t tcp_ev = 0, plain_ev = 0;
  bool more = false;
  bool had_plain = c.plain >= 0;
  if (!Step(c, &tcp_ev, &plain_ev, &more)) {
    Close(c);
    return;
  }
  Watch(c.tcp, c.id << 1, tcp_ev, &c.tcp_reg, false);
  if (c.plain >= 0) Watch(c.plain, (c.id << 1) | 1, plain_ev, &c.plain_reg, !had_plain);
  if (more) again.push_back(c.id);
}

bool TlsFront::Loop::Step(Conn& c, uint32_t* tcp_ev, uint32_t* plain_ev, bool* more) {
  if (c.stage == Conn::kHandshake) {
    ERR_clear_error();
    int n = SSL_do_handshake(c.ssl);
    if (n != 1) return SslWait(c.ssl, n, tcp_ev) == Io::kWait;
    c.stage = Conn::kPreface;
    c.deadline = Clock::now() + front.limits_.preface;
    deadlines.emplace(c.deadline, c.id);
  }
  if (c.stage == Conn::kPreface) {
    if (!c.in) c.in = std::make_unique<Buf>();
    while (c.in->len < kPrefaceLen) {
      ERR_clear_error();
      int n = SSL_read(c.ssl, c.in->data + c.in->len, static_cast<int>(kBufSize - c.in->len));
      if (n <= 0) return SslWait(c.ssl, n, tcp_ev) == Io::kWait;
      c.in->len += static_cast<size_t>(n);
    }
    // Only HTTP/2 is served here; anything else ends now.
    if (std::memcmp(c.in->data, kPreface, kPrefaceLen) != 0) return false;
    if (!Handoff(c)) return false;
  }
  return Pump(c, tcp_ev, plain_ev, more);
}

bool TlsFront::Loop::Handoff(Conn& c) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return false;
  c.plain = pair[1];
  c.grpc_fd = pair[0];
  c.peer_rec = front.peers_.Add(pair[0], c.ip);
  // gRPC owns pair[0] from here on (it must be non-blocking).
  grpc::AddInsecureChannelFromFd(front.server_, pair[0]);
  c.stage = Conn::kPump;
  front.Proven(c.ip);
  return true;
}

// Moves bytes both ways; false when either side has ended.
bool TlsFront::Loop::Pump(Conn& c, uint32_t* tcp_ev, uint32_t* plain_ev, bool* more) {
  bool progress = true;
  for (int round = 0; progress && round < kRoundsPerTurn; round++) {
    progress = false;
    *tcp_ev = *plain_ev = 0;
    // Read TLS until it wants more from the socket: records already
    // buffered inside OpenSSL never wake epoll.
    if ((!c.in || c.in->empty()) && !c.tls_eof) {
      if (!c.in) c.in = std::make_unique<Buf>();
      ERR_clear_error();
      int n = SSL_read(c.ssl, c.in->data, sizeof c.in->data);
      if (n > 0) {
        c.in->off = 0;
        c.in->len = static_cast<size_t>(n);
        progress = true;
      } else {
        Io r = SslWait(c.ssl, n, tcp_ev);
        if (r == Io::kEof) c.tls_eof = true;
        if (r == Io::kFail) return false;
      }
    }
    if (c.in && !c.in->empty()) {
      ssize_t w = send(c.plain, c.in->data + c.in->off, c.in->len - c.in->off, MSG_NOSIGNAL);
      if (w > 0) {
        c.in->off += static_cast<size_t>(w);
        progress = true;
      } else if (errno == EAGAIN) {
        *plain_ev |= EPOLLOUT;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        return false;
      }
    }
    if ((!c.out || c.out->empty()) && !c.plain_eof) {
      if (!c.out) c.out = std::make_unique<Buf>();
      ssize_t r = read(c.plain, c.out->data, sizeof c.out->data);
      if (r > 0) {
        c.out->off = 0;
        c.out->len = static_cast<size_t>(r);
        progress = true;
      } else if (r == 0) {
        c.plain_eof = true;
      } else if (errno == EAGAIN) {
        *plain_ev |= EPOLLIN;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        return false;
      }
    }
    if (c.out && !c.out->empty()) {
      ERR_clear_error();
      int n = SSL_write(c.ssl, c.out->data + c.out->off, static_cast<int>(c.out->len - c.out->off));
      if (n > 0) {
        c.out->off += static_cast<size_t>(n);
        progress = true;
      } else if (SslWait(c.ssl, n, tcp_ev) != Io::kWait) {
        return false;
      }
    }
  }
  *more = progress;
  bool in_empty = !c.in || c.in->empty();
  bool out_empty = !c.out || c.out->empty();
  if ((c.tls_eof && in_empty) || (c.plain_eof && out_empty)) return false;
  // Idle connections keep no buffers.
  if (in_empty) c.in.reset();
  if (out_empty) c.out.reset();
  return true;
}

void TlsFront::Loop::Close(Conn& c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c.tcp, nullptr);
  if (c.plain >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, c.plain, nullptr);
  if (c.stage == Conn::kPump) SSL_shutdown(c.ssl);  // best effort, never waits
  ERR_clear_error();
  SSL_free(c.ssl);
  close(c.tcp);
  if (c.plain >= 0) close(c.plain);
  if (c.grpc_fd >= 0) front.peers_.Remove(c.grpc_fd, c.peer_rec);
  front.Gone(c.ip, c.stage == Conn::kPump);
  conns.erase(c.id);  // c is gone from here on
}

void TlsFront::Loop::CloseAll() {
  while (!conns.empty()) Close(*conns.begin()->second);
}

Result<std::unique_ptr<TlsFront>> TlsFront::Listen(const HostPort& at, SSL_CTX* ctx, PeerAddrs& peers,
                                                   FrontLimits limits) {
  auto fd = BindSocket(at, SOCK_STREAM);
  if (!fd.ok()) {
    SSL_CTX_free(ctx);
    return fd.status();
  }
  // Idle connections give their TLS buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return std::unique_ptr<TlsFront>(new TlsFront(*fd, ctx, peers, limits));
}

TlsFront::TlsFront(int fd, SSL_CTX* ctx, PeerAddrs& peers, FrontLimits limits)
    : fd_(fd), ctx_(ctx), peers_(peers), limits_(limits) {
  rlimit r{};
  int64_t fds = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<int64_t>(r.rlim_cur)
                                                                                 : 1024;
  int64_t reserve = std::min<int64_t>(limits_.reserve_fds, fds / 4);
  max_conns_ = static_cast<int>(std::max<int64_t>(1, (fds - reserve) / 3));
}

TlsFront::~TlsFront() {
  Stop();
  close(fd_);
  SSL_CTX_free(ctx_);
}

void TlsFront::Start(grpc::Server* server) {
  server_ = server;
  unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  for (unsigned i = 0; i < n; i++) {
    loops_.push_back(std::make_unique<Loop>(*this));
    Loop* l = loops_.back().get();
    l->th = std::thread([l] { l->Run(); });
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TlsFront::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.Signal();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& l : loops_) l->End();
  for (auto& l : loops_) {
    if (l->th.joinable()) l->th.join();
  }
}

void TlsFront::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    // Take the whole backlog: refusing is cheap, waiting lets it grow.
    for (int i = 0; i < 1024; i++) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors: back off instead of spinning.
        if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
        break;
      }
      std::string ip = IpOf(from);
      if (!Admit(ip)) {
        Refuse(c);
        continue;
      }
      TuneTcp(c);
      loops_[next_loop_++ % loops_.size()]->Give(c, std::move(ip));
    }
  }
}

bool TlsFront::Admit(const std::string& ip) {
  std::lock_guard<std::mutex> l(mu_);
  Counts& k = by_addr_[ip];
  if (total_ >= max_conns_ || unproven_ >= limits_.unproven || k.total >= limits_.per_address ||
      k.unproven >= limits_.unproven_per_address) {
    if (k.total == 0) by_addr_.erase(ip);
    return false;
  }
  k.total++;
  k.unproven++;
  total_++;
  unproven_++;
  return true;
}

void TlsFront::Proven(const std::string& ip) {
  std::lock_guard<std::mutex> l(mu_);
  by_addr_[ip].unproven--;
  unproven_--;
}

void TlsFront::Gone(const std::string& ip, bool proven) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_addr_.find(ip);
  if (it == by_addr_.end()) return;
  it->second.total--;
  total_--;
  if (!proven) {
    it->second.unproven--;
    unproven_--;
  }
  if (it->second.total == 0) by_addr_.erase(it);
}

}  // namespace kelpa::server
