// Terminates TLS 1.3 (ALPN h2) on the server's TCP port with OpenSSL and
// hands each connection's plaintext to gRPC through a socket pair, because
// gRPC's own TLS cannot be limited to TLS 1.3.
//
// A few event loops serve every connection; no thread waits on an idle
// one. A connection must finish its handshake within 10 seconds and send
// the HTTP/2 preface within 10 more; only then does it get its socket pair
// (until then it holds one descriptor). Limits keep a few callers from
// starving the rest: connections per source address, connections still
// unproven (in handshake or before the preface) per source address and
// overall, and a descriptor budget that leaves a reserve for the store and
// gRPC. A connection over a limit is closed at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/net.h"
#include "server/peers.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kelpa::server {

struct FrontLimits {
  int per_address = 128;
  int unproven_per_address = 16;
  int unproven = 1024;
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds preface{10000};
  // Descriptors never used for connections; the budget for them is the
  // descriptor limit minus this.
  int reserve_fds = 512;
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

 private:
  TlsFront(int fd, SSL_CTX* ctx, PeerAddrs& peers, FrontLimits limits);
  void AcceptLoop();
  // Counts a new connection from ip, or refuses it (false).
  bool Admit(const std::string& ip);
  friend struct Loop;
  void Proven(const std::string& ip);
  void Gone(const std::string& ip, bool proven);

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
  };
  std::mutex mu_;  // guards what follows
  std::map<std::string, Counts> by_addr_;
  int total_ = 0;
  int unproven_ = 0;
};

}  // namespace kelpa::server
