// One bridged connection: TLS on memory BIOs over a Conn, and two threads
// that move bytes between the TLS session and one end of a socketpair whose
// other end belongs to gRPC.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/base/conn.h"
#include "shared/base/threads.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::bridge {

// Pump threads are counted so that an owner can wait for them.
using kelpa::SpawnCounted;
using kelpa::ThreadCount;

class TlsPump : public std::enable_shared_from_this<TlsPump> {
 public:
  ~TlsPump();

  static Result<std::shared_ptr<TlsPump>> New(ConnPtr conn, const tlsutil::Config& cfg);

  // Runs the TLS handshake in the calling thread. Stop from another thread
  // makes it fail. A rejected peer key fails with the verifier's text.
  Status Handshake();

  // The socketpair end for gRPC (non-blocking; the caller hands it over).
  Result<int> OpenPlaintext();

  // Starts the thread that moves gRPC's bytes into TLS and runs the other
  // direction in the calling thread until the connection ends.
  void Run(std::shared_ptr<ThreadCount> threads);
  // The same, both directions in threads of their own.
  void Start(std::shared_ptr<ThreadCount> threads);

  // Ends the connection both ways: gRPC's side sees EOF, the carrier is
  // closed. Safe from any thread, any number of times.
  void Stop();

  const SSL* ssl() const { return ssl_; }
  Conn& conn() { return *conn_; }
  // Kept for the life of the connection (the bridge server's caller key).
  void Keep(std::unique_ptr<tlsutil::PeerRecord> record) { record_ = std::move(record); }

 private:
  TlsPump(ConnPtr conn, SSL* ssl);
  void Up();    // carrier -> gRPC
  void Down();  // gRPC -> carrier
  std::string TakeOutput();  // TLS bytes waiting to go out; needs mu_

  ConnPtr conn_;
  SSL* ssl_;
  BIO* rbio_;  // owned by ssl_
  BIO* wbio_;
  std::mutex mu_;  // over ssl_: both directions use it, never across I/O
  int mine_ = -1;  // our socketpair end
  int wake_ = -1;  // tells Down that Up left TLS output to send
  std::atomic<bool> stopped_{false};
  std::unique_ptr<tlsutil::PeerRecord> record_;
};

}  // namespace kelpa::bridge
