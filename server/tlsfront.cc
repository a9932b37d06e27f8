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

#include "platform/logger/logger.h"
#include "server/h2unpad.h"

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
  size_t checked = 0;  // client bytes up to here have passed the watch
  size_t ready = 0;    // up to here unpadded; the rest (a frame not yet whole) waits for more
  bool empty() const { return off == len; }
  // Everything ready has gone on; only a frame not yet whole is left.
  bool waiting() const { return off == ready && ready < len; }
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

// The network an address belongs to for shares: IPv4 by its /24, IPv6 (by
// then a /64) by its /48.
std::string PrefixOf(const std::string& ip) {
  if (ip.size() > 3 && ip.compare(ip.size() - 3, 3, "/64") == 0) {
    in6_addr a{};
    if (inet_pton(AF_INET6, ip.substr(0, ip.size() - 3).c_str(), &a) != 1) return ip;
    std::memset(&a.s6_addr[6], 0, 10);
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return std::string(buf) + "/48";
  }
  size_t dot = ip.rfind('.');
  return dot == std::string::npos ? ip : ip.substr(0, dot) + ".0/24";
}

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Says why a connection was cut off, at most once a second: an attacker
// must not be able to fill the log.
void LogCut(const std::string& ip, const std::string& why) {
  static std::atomic<int64_t> last{0};
  int64_t now = Ticks(Clock::now()), was = last.load();
  if (now - was < Ticks(Clock::time_point(std::chrono::seconds(1))) || !last.compare_exchange_strong(was, now)) return;
  platform::Log("closing connection from " + ip + ": " + why);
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

// A connection as the front's shares see it. ip, prefix, probation, loop,
// id and since never change once Admit has handed it out; last_call is
// written by the loop; the rest is under the front's mu_.
struct TlsFront::Slot {
  std::string ip, prefix;
  Loop* loop = nullptr;
  uint64_t id = 0;
  Clock::time_point since;
  std::atomic<int64_t> last_call{0};  // Ticks of the client's last call
  bool probation = false;  // came while its network was penalised
  bool proven = false;
  bool signed_in = false;  // carried a valid session token
  bool counted = true;  // false once released (shed or gone)
  int grpc_fd = -1;     // once proven: the record in PeerAddrs
  uint64_t peer_rec = 0;
};

struct TlsFront::Conn {
  enum Stage { kHandshake, kPreface, kPump };
  uint64_t id = 0;
  int tcp = -1;
  int plain = -1;    // our end of the socket pair, once handed to gRPC
  int grpc_fd = -1;  // gRPC's end (gRPC owns it)
  uint64_t peer_rec = 0;
  SSL* ssl = nullptr;
  std::string ip;
  std::shared_ptr<Slot> slot;
  std::unique_ptr<H2Watch> watch;  // from the handoff on
  H2Unpad unpad;
  Stage stage = kHandshake;
  Clock::time_point deadline;
  std::unique_ptr<Buf> in, out;  // TLS -> gRPC, gRPC -> TLS; only while in use
  std::string inject;  // the watch's own frames for gRPC, due after in's checked bytes
  bool held = false;   // new streams wait for the watch's budget until held_until
  Clock::time_point held_until;
  bool signed_in = false;  // the loop's own note; the slot's is under mu_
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

  void Give(int fd, std::shared_ptr<Slot> s) {
    {
      std::lock_guard<std::mutex> l(mu);
      incoming.emplace_back(fd, std::move(s));
    }
    wake.Signal();
  }
  // Ends a connection that was shed to make room.
  void Shed(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(mu);
      shed.push_back(id);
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
  void Adopt(int fd, std::shared_ptr<Slot> s);
  // At a pump-stage deadline: ends the connection if it still has no
  // session token and has been idle too long, else looks again later.
  void CheckIdle(Conn& c, Clock::time_point now);
  // Whether the connection carried a session token by now; lifts its
  // probation once it has.
  bool SignedIn(Conn& c);
  // Feeds the client's unchecked bytes to the watch; false when it cuts
  // the connection.
  bool Watched(Conn& c);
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
  std::vector<std::pair<int, std::shared_ptr<Slot>>> incoming;
  std::vector<uint64_t> shed;
  bool stop = false;

  std::map<uint64_t, std::unique_ptr<Conn>> conns;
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
      if (it == conns.end()) continue;
      if (it->second->held && it->second->held_until <= now) {
        it->second->held = false;
        Turn(*it->second);
        it = conns.find(id);
        if (it == conns.end()) continue;
      }
      if (it->second->deadline > now) continue;
      if (it->second->stage == Conn::kPump) {
        CheckIdle(*it->second, now);
      } else {
        Close(*it->second);
      }
    }
  }
}

bool TlsFront::Loop::TakeIncoming() {
  uint64_t drain;
  (void)!read(wake.fd(), &drain, sizeof drain);
  std::vector<std::pair<int, std::shared_ptr<Slot>>> got;
  std::vector<uint64_t> gone;
  {
    std::lock_guard<std::mutex> l(mu);
    got.swap(incoming);
    gone.swap(shed);
    if (stop) {
      for (auto& [fd, s] : got) {
        close(fd);
        front.Gone(*s);
      }
      return false;
    }
  }
  for (auto& [fd, s] : got) Adopt(fd, std::move(s));
  for (uint64_t id : gone) {
    auto it = conns.find(id);
    if (it != conns.end()) Close(*it->second);
  }
  return true;
}

void TlsFront::Loop::Adopt(int fd, std::shared_ptr<Slot> s) {
  SSL* ssl = SSL_new(front.ctx_);
  if (!ssl) {
    Refuse(fd);
    front.Gone(*s);
    return;
  }
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
  auto c = std::make_unique<Conn>();
  c->id = s->id;
  c->tcp = fd;
  c->ssl = ssl;
  c->ip = s->ip;
  c->slot = std::move(s);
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
  front.Proven(*c.slot, c.grpc_fd, c.peer_rec);
  const H2Budget& full = front.limits_.h2;
  c.watch = std::make_unique<H2Watch>(c.slot->probation ? Probation(full) : full);
  c.deadline = Clock::now() + front.limits_.tokenless_idle;
  deadlines.emplace(c.deadline, c.id);
  // What came after the preface is the client's first frames.
  c.in->checked = kPrefaceLen;
  c.in->ready = c.unpad.Ready(c.in->data, kPrefaceLen, &c.in->len);
  return true;
}

bool TlsFront::Loop::SignedIn(Conn& c) {
  if (c.signed_in) return true;
  if (!front.peers_.Authed(c.grpc_fd, c.peer_rec)) return false;
  c.signed_in = true;
  if (c.slot->probation) c.watch->SetBudget(front.limits_.h2);
  front.SignedIn(*c.slot);
  return true;
}

bool TlsFront::Loop::Watched(Conn& c) {
  Buf& in = *c.in;
  // A connection on probation gets its full budget once signed in.
  if (c.slot->probation) SignedIn(c);
  size_t passed = 0;
  if (!c.watch->Feed(in.data + in.checked, in.ready - in.checked, &passed)) {
    LogCut(c.ip, c.watch->reason());
    // Best effort, where gRPC's frames end; the connection ends anyway.
    if ((!c.out || c.out->empty()) && c.watch->at_boundary()) {
      std::string f = c.watch->GoAway();
      ERR_clear_error();
      (void)SSL_write(c.ssl, f.data(), static_cast<int>(f.size()));
    }
    front.Penalise(c.ip);
    return false;
  }
  in.checked += passed;
  c.slot->last_call = Ticks(c.watch->last_call());
  c.inject = c.watch->TakeToServer();
  if (in.checked < in.ready && c.inject.empty()) {
    c.held = true;
    c.held_until = c.watch->resume_at();
    deadlines.emplace(c.held_until, c.id);
  }
  return true;
}

void TlsFront::Loop::CheckIdle(Conn& c, Clock::time_point now) {
  if (SignedIn(c)) return;  // no more checks
  Clock::time_point until = c.watch->last_call() + front.limits_.tokenless_idle;
  // A call still waiting for its answer is not idleness.
  if (c.watch->in_flight() > 0) until = std::max(until, now + front.limits_.tokenless_idle);
  if (until <= now) {
    Close(c);
    return;
  }
  c.deadline = until;
  deadlines.emplace(until, c.id);
}

// Moves bytes both ways; false when either side has ended.
bool TlsFront::Loop::Pump(Conn& c, uint32_t* tcp_ev, uint32_t* plain_ev, bool* more) {
  bool progress = true;
  for (int round = 0; progress && round < kRoundsPerTurn; round++) {
    progress = false;
    *tcp_ev = *plain_ev = 0;
    // Read TLS until it wants more from the socket: records already
    // buffered inside OpenSSL never wake epoll.
    if ((!c.in || c.in->empty() || c.in->waiting()) && !c.tls_eof && c.inject.empty()) {
      if (!c.in) c.in = std::make_unique<Buf>();
      // A frame not yet whole moves to the front, the rest of it after.
      size_t keep = c.in->len - c.in->off;
      std::memmove(c.in->data, c.in->data + c.in->off, keep);
      c.in->off = c.in->checked = c.in->ready = 0;
      c.in->len = keep;
      ERR_clear_error();
      int n = SSL_read(c.ssl, c.in->data + keep, static_cast<int>(sizeof c.in->data - keep));
      if (n > 0) {
        c.in->len = keep + static_cast<size_t>(n);
        c.in->ready = c.unpad.Ready(c.in->data, 0, &c.in->len);
        progress = true;
      } else {
        Io r = SslWait(c.ssl, n, tcp_ev);
        if (r == Io::kEof) c.tls_eof = true;
        if (r == Io::kFail) return false;
      }
    }
    if (c.in && c.in->checked < c.in->ready && c.inject.empty() && !c.held) {
      size_t was = c.in->checked;
      if (!Watched(c)) return false;
      progress |= c.in->checked > was || !c.inject.empty();
    }
    // The client's checked bytes, then the watch's own frames, then more.
    bool injecting = c.in && c.in->off == c.in->checked && !c.inject.empty();
    if ((c.in && c.in->off < c.in->checked) || injecting) {
      const char* from = injecting ? c.inject.data() : c.in->data + c.in->off;
      size_t n = injecting ? c.inject.size() : c.in->checked - c.in->off;
      ssize_t w = send(c.plain, from, n, MSG_NOSIGNAL);
      if (w > 0) {
        if (injecting) {
          c.inject.erase(0, static_cast<size_t>(w));
        } else {
          c.in->off += static_cast<size_t>(w);
        }
        progress = true;
      } else if (errno == EAGAIN) {
        *plain_ev |= EPOLLOUT;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        return false;
      }
    }
    // The watch's refusals, and the credit for padding, go to the client
    // between gRPC's frames.
    if ((!c.out || c.out->empty()) && (c.watch->has_to_client() || c.unpad.has_credit()) && c.watch->at_boundary()) {
      if (!c.out) c.out = std::make_unique<Buf>();
      std::string f = c.watch->TakeToClient(sizeof c.out->data);
      f += c.unpad.TakeCredit(sizeof c.out->data - f.size());
      std::copy(f.begin(), f.end(), c.out->data);
      c.out->off = 0;
      c.out->len = f.size();
      progress = true;
    }
    if ((!c.out || c.out->empty()) && !c.plain_eof) {
      if (!c.out) c.out = std::make_unique<Buf>();
      ssize_t r = read(c.plain, c.out->data, sizeof c.out->data);
      if (r > 0) {
        c.out->off = 0;
        c.out->len = static_cast<size_t>(r);
        progress = true;
        c.watch->Answer(c.out->data, c.out->len);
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
  // A frame left unfinished at the client's end goes nowhere.
  bool in_empty = (!c.in || c.in->empty() || (c.tls_eof && c.in->waiting())) && c.inject.empty();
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
  front.Gone(*c.slot);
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
  if (limits_.max_conns > 0) max_conns_ = std::min(max_conns_, limits_.max_conns);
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
      Loop* loop = loops_[next_loop_++ % loops_.size()].get();
      auto slot = Admit(IpOf(from), loop);
      if (!slot) {
        Refuse(c);
        continue;
      }
      TuneTcp(c);
      loop->Give(c, std::move(slot));
    }
  }
}

std::shared_ptr<TlsFront::Slot> TlsFront::Admit(const std::string& ip, Loop* loop) {
  std::lock_guard<std::mutex> l(mu_);
  std::string prefix = PrefixOf(ip);
  // An address over its share is refused before it may shed anyone.
  if (auto a = by_addr_.find(ip); a != by_addr_.end() && (a->second.total >= limits_.per_address ||
                                                           a->second.unproven >= limits_.unproven_per_address)) {
    return nullptr;
  }
  bool probation = false;
  if (auto pen = penalised_.find(prefix); pen != penalised_.end()) {
    if (pen->second <= Clock::now()) {
      penalised_.erase(pen);
    } else {
      probation = true;
      // The network's signed-in connections are not touched; of those
      // without a token it keeps only a few, the newest. (The counts learn
      // of tokens late: ShedFrom finds them, and then there may be room.)
      auto p = by_prefix_.find(prefix);
      auto tokenless = [&] { return p->second.n.total - p->second.n.signed_in; };
      if (p != by_prefix_.end() && tokenless() >= limits_.penalised_tokenless && !ShedFrom(p->second, false) &&
          tokenless() >= limits_.penalised_tokenless) {
        return nullptr;
      }
    }
  }
  auto p = by_prefix_.find(prefix);
  Counts none;
  const Counts& kp = p == by_prefix_.end() ? none : p->second.n;
  if (kp.total >= limits_.per_prefix || kp.unproven >= limits_.unproven_per_prefix) return nullptr;
  if (unproven_ >= limits_.unproven && !Shed(prefix, true)) return nullptr;
  if (total_ >= max_conns_ && !Shed(prefix, false)) return nullptr;
  auto s = std::make_shared<Slot>();
  s->ip = ip;
  s->prefix = prefix;
  s->probation = probation;
  s->loop = loop;
  s->id = next_id_++;
  s->since = Clock::now();
  s->last_call = Ticks(s->since);
  Counts& ca = by_addr_[ip];
  Prefix& cp = by_prefix_[prefix];
  for (Counts* k : {&ca, &cp.n}) {
    k->total++;
    k->unproven++;
  }
  cp.conns.emplace(s->id, s);
  total_++;
  unproven_++;
  return s;
}

bool TlsFront::Shed(const std::string& prefix, bool unproven_only) {
  // Only connections without a session token are shed for a newcomer: a
  // signed-in user is never traded for someone unknown.
  auto held = [&](const Prefix& p) { return unproven_only ? p.n.unproven : p.n.total - p.n.signed_in; };
  // (A prefix whose connections all turn out to be signed in is counted
  // again, so this ends.)
  for (;;) {
    auto own = by_prefix_.find(prefix);
    int mine = own == by_prefix_.end() ? 0 : held(own->second);
    Prefix* most = nullptr;
    for (auto& [_, p] : by_prefix_) {
      if (!most || held(p) > held(*most)) most = &p;
    }
    // Shedding a prefix that holds no more than the newcomer's would only
    // trade one caller for another.
    if (!most || held(*most) <= mine + 1) return false;
    if (ShedFrom(*most, unproven_only)) return true;
    if (unproven_only) return false;
  }
}

bool TlsFront::ShedFrom(Prefix& p, bool unproven_only) {
  for (;;) {
    // The oldest unproven one, or of all without a token the one idle
    // longest.
    Slot* victim = nullptr;
    int64_t best = 0;
    for (auto& [_, s] : p.conns) {
      if (s->signed_in || (unproven_only && s->proven)) continue;
      int64_t key = s->proven ? s->last_call.load() : Ticks(s->since);
      if (!victim || key < best) {
        victim = s.get();
        best = key;
      }
    }
    if (!victim) return false;
    // Its loop may not have seen the token yet.
    if (victim->proven && peers_.Authed(victim->grpc_fd, victim->peer_rec)) {
      MarkSignedIn(*victim);
      continue;
    }
    victim->loop->Shed(victim->id);
    Release(*victim);  // may free p
    return true;
  }
}

void TlsFront::MarkSignedIn(Slot& s) {
  if (!s.counted || s.signed_in) return;
  s.signed_in = true;
  by_prefix_[s.prefix].n.signed_in++;
}

void TlsFront::SignedIn(Slot& s) {
  std::lock_guard<std::mutex> l(mu_);
  MarkSignedIn(s);
}

void TlsFront::Release(Slot& s) {
  if (!s.counted) return;
  s.counted = false;
  auto a = by_addr_.find(s.ip);
  auto p = by_prefix_.find(s.prefix);
  for (Counts* k : {&a->second, &p->second.n}) {
    k->total--;
    if (!s.proven) k->unproven--;
  }
  if (s.signed_in) p->second.n.signed_in--;
  total_--;
  if (!s.proven) unproven_--;
  if (a->second.total == 0) by_addr_.erase(a);
  auto self = std::move(p->second.conns[s.id]);  // keeps s alive until the end
  p->second.conns.erase(s.id);
  if (p->second.n.total == 0) by_prefix_.erase(p);
}

void TlsFront::Proven(Slot& s, int grpc_fd, uint64_t peer_rec) {
  std::lock_guard<std::mutex> l(mu_);
  if (!s.counted || s.proven) return;
  s.proven = true;
  s.grpc_fd = grpc_fd;
  s.peer_rec = peer_rec;
  by_addr_[s.ip].unproven--;
  by_prefix_[s.prefix].n.unproven--;
  unproven_--;
}

void TlsFront::Penalise(const std::string& ip) {
  constexpr size_t kMaxPenalised = 1 << 16;
  auto now = Clock::now();
  std::lock_guard<std::mutex> l(mu_);
  if (penalised_.size() >= kMaxPenalised) {
    std::erase_if(penalised_, [&](const auto& e) { return e.second <= now; });
    if (penalised_.size() >= kMaxPenalised) penalised_.erase(penalised_.begin());
  }
  penalised_[PrefixOf(ip)] = now + limits_.penalty;
}

void TlsFront::Gone(Slot& s) {
  std::lock_guard<std::mutex> l(mu_);
  Release(s);
}

}  // namespace kelpa::server
