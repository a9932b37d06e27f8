// Terminates TLS 1.3 (ALPN h2) on the server's TCP port with OpenSSL and
// hands each connection's plaintext to gRPC through a socket pair, because
// gRPC's own TLS cannot be limited to TLS 1.3. One thread per connection
// moves the bytes both ways.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "server/net.h"
#include "server/peers.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kelpa::server {

class TlsFront {
 public:
  // Takes ownership of ctx.
  static Result<std::unique_ptr<TlsFront>> Listen(const HostPort& at, SSL_CTX* ctx, PeerAddrs& peers);
  ~TlsFront();

  std::string addr() const { return LocalAddr(fd_); }
  // Accepts connections and serves them into the started server.
  void Start(grpc::Server* server);
  // Stops accepting and ends every connection; returns when all are gone.
  void Stop();

 private:
  TlsFront(int fd, SSL_CTX* ctx, PeerAddrs& peers) : fd_(fd), ctx_(ctx), peers_(peers) {}
  void AcceptLoop();
  void Serve(int fd, std::string ip);

  int fd_;
  SSL_CTX* ctx_;
  PeerAddrs& peers_;
  grpc::Server* server_ = nullptr;
  Waker stop_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace kelpa::server
