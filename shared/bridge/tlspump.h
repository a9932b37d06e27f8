// One bridged connection: TLS on memory BIOs over a Conn, and two threads
// that move bytes between the TLS session and one end of a socketpair whose
// other end belongs to gRPC. On the dialling side a third thread sends what
// TLS made, so that encrypting the next chunk overlaps sending the last: a
// mount's writes are bound by that one direction.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // The same, both directions in threads of their own, and the carrier
  // written by a third.
  void Start(std::shared_ptr<ThreadCount> threads);

  // Ends the connection both ways: gRPC's side sees EOF, the carrier is
  // closed. Safe from any thread, any number of times.
  void Stop();

  // Serving side: a peer that opens more than n HTTP/2 streams before it
  // has acknowledged the server's settings (which limit its streams) is
  // ended. Set before Run.
  void LimitStreamsBeforeAck(int n) { watch_.limit = n; }
  // Serving side: until Prove, no more than n bytes of the peer's plaintext
  // reach gRPC; past them the carrier is not read, so a peer that has not
  // shown who it is holds no more than that in gRPC's buffers. Set before
  // Run; 0 leaves it out.
  void LimitUntilProven(size_t n) { gate_.limit = n; }
  // Lifts that limit for good. Safe from any thread.
  void Prove();

  const SSL* ssl() const { return ssl_; }
  Conn& conn() { return *conn_; }
  // Kept for the life of the connection (the bridge server's caller key).
  void Keep(std::unique_ptr<tlsutil::PeerRecord> record) { record_ = std::move(record); }

 private:
  TlsPump(ConnPtr conn, SSL* ssl);
  void Up();    // carrier -> gRPC
  void Down();  // gRPC -> carrier
  void Send();  // the carrier's writes, when they have a thread of their own
  // Hands *out to Send, or writes it here while Send is not running, or
  // when it is small and nothing waits before it; *out gets the room of a
  // chunk already sent. False once the carrier failed or the pump stopped.
  bool Post(std::string* out);
  // Waits, at most until the deadline, for Send to have written everything.
  void Drained(std::chrono::steady_clock::time_point deadline);
  // Moves the TLS bytes waiting to go out into *out (emptied first, its
  // room kept for the next time); needs mu_.
  void TakeOutput(std::string* out);
  // Reads at most max bytes from the carrier into in_, after what TLS has
  // not taken yet; fails when the carrier has ended.
  Status Fill(size_t max);
  // The BIO under ssl_: TLS reads records straight from what the carrier
  // gave and writes them straight into what goes to it next.
  static BIO_METHOD* Method();
  static int BioRead(BIO* b, char* out, size_t n, size_t* got);
  static int BioWrite(BIO* b, const char* in, size_t n, size_t* put);
  static long BioCtrl(BIO* b, int cmd, long num, void* ptr);
  // Follows the peer's HTTP/2 frames until it acknowledges the server's
  // settings; false when it opened too many streams before that.
  bool Watch(const char* p, size_t n);
  // How many of the next want bytes may go to gRPC now, waiting while the
  // limit before Prove is used up; 0 once the pump has stopped.
  size_t Room(size_t want);

  ConnPtr conn_;
  SSL* ssl_;
  std::mutex mu_;  // over ssl_ and its BIO's state below: both directions use it, never across I/O
  // What the carrier gave and TLS has not taken yet: in_len_ bytes at
  // in_at_, inside in_. Fill moves them to the front under mu_, then reads
  // the carrier into in_ past them without it.
  std::unique_ptr<char[]> in_;
  const char* in_at_ = nullptr;
  size_t in_len_ = 0;
  std::string out_;  // TLS bytes to send
  int mine_ = -1;  // our socketpair end
  int wake_ = -1;  // tells Down that Up left TLS output to send
  std::atomic<bool> stopped_{false};
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> full;    // to send, oldest first
    std::vector<std::string> spare;  // sent; their room is used again
    bool busy = false;               // Send is writing one
  } box_;
  std::atomic<bool> sending_{false};  // Send runs
  std::unique_ptr<tlsutil::PeerRecord> record_;
  struct {
    int limit = 0;          // 0: not watched
    bool done = false;      // acknowledged, or not watched
    size_t preface = 24;    // bytes of the connection preface still to skip
    std::string header;     // of the frame being read, up to its 9 bytes
    uint64_t payload = 0;   // bytes of its payload still to skip
    int streams = 0;
  } watch_;  // Up's own
  struct {
    std::mutex mu;
    std::condition_variable cv;
    size_t limit = 0;    // 0: not limited
    size_t passed = 0;   // plaintext given to gRPC before Prove
    std::atomic<bool> proven{false};
  } gate_;
};

}  // namespace kelpa::bridge
