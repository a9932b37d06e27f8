// Terminates TLS 1.3 (ALPN h2) on the server's TCP port with OpenSSL and
// hands each connection's plaintext to gRPC through a socket pair, because
// gRPC's own TLS cannot be limited to TLS 1.3.
//
// A few event loops serve every connection; no thread waits on an idle
// one. A connection must finish its handshake within 10 seconds and send
// the HTTP/2 preface within 10 more; only then does it get its socket pair
// (until then it holds one descriptor). Limits keep a few callers from
// starving the rest: connections per source address and per prefix (/24,
// or /48 for IPv6), connections still unproven (in handshake or before the
// preface) likewise and overall, and a descriptor budget that leaves a
// reserve for the store and gRPC. A connection over its address's or
// prefix's share is closed at once. When an overall budget is used up, a
// newcomer still gets in if some prefix holds more connections without a
// session token than the newcomer's: that prefix sheds one, the oldest
// unproven one, or (for the whole budget) the one idle longest. Signed-in
// connections are never shed. Connections that never carry a session token
// end after a minute without calls, unless a call awaits its answer. The
// frames each client sends are watched (H2Watch), and a client that abuses
// them is cut off; its whole prefix is then on probation for a while: its
// new connections get a small frame budget until they carry a session
// token, and it keeps only a few without a token (the newest), while its
// signed-in connections go on as before.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/h2watch.h"
#include "server/net.h"
#include "server/peers.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kelpa::server {

struct FrontLimits {
  // One address may be a whole office behind NAT (or a benchmark); what
  // keeps it from taking everything is the prefix's share and shedding.
  int per_address = 128;
  int per_prefix = 512;
  int unproven_per_address = 8;
  int unproven_per_prefix = 32;
  int unproven = 1024;
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds preface{10000};
  // A connection that has not carried a valid session token ends after this
  // long without a call.
  std::chrono::milliseconds tokenless_idle{60000};
  // Descriptors never used for connections; the budget for them is the
  // descriptor limit minus this.
  int reserve_fds = 512;
  // Connections at once; 0: what the descriptor budget allows.
  int max_conns = 0;
  // For this long after a connection was cut off for abuse, its prefix is
  // on probation, and keeps at most this many connections without a token.
  std::chrono::milliseconds penalty{10000};
  int penalised_tokenless = 8;
  H2Budget h2;
};

class TlsFront {
 public:
  // Takes ownership of ctx.
  static Result<std::unique_ptr<TlsFront>> Listen(const HostPort& at, SSL_CTX* ctx, PeerAddrs& peers,
                                                  FrontLimits limits = {});
  ~TlsFront();

  std::string addr() const { return LocalAddr(fd_); }
  // Accepts connections and serves them into the started server.
  void Start(grpc::Server* server);
  // Stops accepting and ends every connection; returns when all are gone.
  void Stop();

  struct Loop;
  struct Conn;
  struct Slot;

 private:
  TlsFront(int fd, SSL_CTX* ctx, PeerAddrs& peers, FrontLimits limits);
  void AcceptLoop();
  // Counts a new connection from ip to be served by loop, shedding another
  // if a budget is used up; null when it is refused.
  std::shared_ptr<Slot> Admit(const std::string& ip, Loop* loop);
  struct Prefix;
  // Frees a connection of the prefix holding the most (of the unproven
  // ones, or of those without a token), if it holds more than `prefix`
  // does. Under mu_.
  bool Shed(const std::string& prefix, bool unproven_only);
  // Frees one of p's unproven or tokenless connections. Under mu_.
  bool ShedFrom(Prefix& p, bool unproven_only);
  void MarkSignedIn(Slot& s);  // under mu_
  void SignedIn(Slot& s);
  // Takes the slot out of every count. Under mu_.
  void Release(Slot& s);
  friend struct Loop;
  void Proven(Slot& s, int grpc_fd, uint64_t peer_rec);
  // Puts ip's prefix on probation for the penalty time.
  void Penalise(const std::string& ip);
  void Gone(Slot& s);

  int fd_;
  SSL_CTX* ctx_;
  PeerAddrs& peers_;
  FrontLimits limits_;
  int max_conns_;  // from the descriptor budget; each connection may hold 3
  grpc::Server* server_ = nullptr;
  Waker stop_;
  std::thread acceptor_;
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_loop_ = 0;
  bool stopped_ = false;

  struct Counts {
    int total = 0;
    int unproven = 0;
    int signed_in = 0;  // kept for prefixes only
  };
  struct Prefix {
    Counts n;
    std::map<uint64_t, std::shared_ptr<Slot>> conns;  // by connection id
  };
  std::mutex mu_;  // guards what follows; taken before PeerAddrs' lock
  std::map<std::string, Counts> by_addr_;
  std::map<std::string, Prefix> by_prefix_;
  std::map<std::string, std::chrono::steady_clock::time_point> penalised_;  // prefix: until
  int total_ = 0;
  int unproven_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace kelpa::server
