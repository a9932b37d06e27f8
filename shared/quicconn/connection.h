// Internal to quicconn: one QUIC connection with its one stream's
// buffers, and what the engine's files share. Everything here runs under
// the endpoint lock.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shared/base/listener.h"
#include "shared/quicconn/engine.h"

namespace kelpa::quicconn {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr size_t kCidLen = 18;
inline constexpr uint64_t kStreamWindow = 8 << 20;
inline constexpr uint64_t kConnWindow = 16 << 20;
inline constexpr uint64_t kMaxStreamWindow = 32 << 20;
inline constexpr uint64_t kMaxConnWindow = 48 << 20;
// Written but not yet acknowledged bytes a connection may hold.
inline constexpr uint64_t kSendBuffer = 16 << 20;
inline constexpr size_t kChunk = 64 << 10;
// The largest datagram ngtcp2 writes (path MTU probes included).
inline constexpr size_t kMaxDatagram = 1500;
// What one segmented send may carry.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 60000;
inline constexpr ngtcp2_duration kKeepAlive = 15 * NGTCP2_SECONDS;
inline constexpr ngtcp2_duration kIdle = 60 * NGTCP2_SECONDS;
// A server-side connection that opens no stream within this is closed.
inline constexpr auto kFirstStreamLimit = 60s;
// How long Close lets written data be acknowledged before closing.
inline constexpr auto kCloseLinger = 2s;
// Connections that completed no stream yet; more are not admitted.
inline constexpr size_t kMaxPending = 128;

inline ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline TimePoint fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

inline void fillRandom(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

inline std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
inline std::string cidKey(const ngtcp2_cid& c) { return cidKey(c.data, c.datalen); }


inline Status closedErr() { return ClosedConnError(); }
inline Status timeoutErr() { return Status(Code::kDeadlineExceeded, "i/o timeout"); }

inline Status exposed(const Status& why) { return Status(why.code(), "quicconn: " + why.message()); }

// Runs f when the scope ends: declared before a lock, after the lock is released.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

inline std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}


class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kActive, kClosing, kDraining, kDead };
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
  };

  ~Connection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // Appends to the send buffer. Chunks never move, since ngtcp2 keeps
  // pointers into them until the bytes are acknowledged.
  void append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (tx.empty() || tx.back().len == kChunk) {
        tx.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]), 0});  // no zeroing
      }
      Chunk& c = tx.back();
      size_t k = std::min(n, kChunk - c.len);
      std::memcpy(c.data.get() + c.len, p, k);
      c.len += k;
      txEnd += k;
      p += k;
      n -= k;
    }
  }

  // Received stream bytes, kept until the reader takes them.
  void received(const uint8_t* p, size_t n) {
    rxBytes += n;
    while (n > 0) {
      if (rx.empty() || rx.back().len == kChunk) {
        rx.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]), 0});
      }
      Chunk& c = rx.back();
      size_t k = std::min(n, kChunk - c.len);
      std::memcpy(c.data.get() + c.len, p, k);
      c.len += k;
      p += k;
      n -= k;
    }
  }

  // Moves up to len received bytes to out.
  size_t take(uint8_t* out, size_t len) {
    size_t n = 0;
    while (n < len && rxBytes > 0) {
      Chunk& f = rx.front();
      size_t k = std::min(len - n, f.len - rxOff);
      std::memcpy(out + n, f.data.get() + rxOff, k);
      n += k;
      rxOff += k;
      rxBytes -= k;
      if (rxOff == f.len) {
        rxOff = 0;
        if (rx.size() > 1 || f.len == kChunk) {
          rx.pop_front();
        } else {
          f.len = 0;  // the only chunk, emptied: filled again from its start
        }
      }
    }
    return n;
  }

  size_t pendingVecs(ngtcp2_vec* v, size_t max) {
    size_t n = 0;
    uint64_t off = txBase;
    for (Chunk& c : tx) {
      if (n == max) break;
      if (txSent < off + c.len) {
        size_t start = static_cast<size_t>(std::max(txSent, off) - off);
        v[n].base = c.data.get() + start;
        v[n].len = c.len - start;
        n++;
      }
      off += c.len;
    }
    return n;
  }

  // Waiting and waking under the endpoint lock; nobody is woken when
  // nobody waits, which is the common case while data streams in.
  void wake() {
    if (waiters > 0) cv.notify_all();
  }
  void wait(std::unique_lock<std::mutex>& l, TimePoint until = TimePoint{}) {
    waiters++;
    if (until == TimePoint{}) {
      cv.wait(l);
    } else {
      cv.wait_until(l, until);
    }
    waiters--;
  }

  void acked(uint64_t end) {
    txAcked = std::max(txAcked, end);
    while (!tx.empty() && txBase + tx.front().len <= txAcked && tx.front().len == kChunk) {
      txBase += tx.front().len;
      tx.pop_front();
    }
  }

  Endpoint* ep = nullptr;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<TlsCredentials> creds;
  std::string alpn;
  punch::Addr remote;
  sockaddr_in localSa{};
  sockaddr_in remoteSa{};
  std::vector<std::string> cids;
  std::condition_variable cv;
  int waiters = 0;

  State state = State::kActive;
  Status err;  // why the connection ended
  bool peerClosedClean = false;
  bool localClosed = false;
  bool handshakeDone = false;
  bool accepted = false;
  int64_t stream = -1;
  bool streamClosed = false;
  TimePoint created = Clock::now();

  std::deque<Chunk> rx;  // received, not yet read; filled chunk by chunk
  size_t rxOff = 0;      // into rx.front()
  size_t rxBytes = 0;
  bool rxFin = false;
  Status rxErr;

  std::deque<Chunk> tx;
  uint64_t txBase = 0;  // stream offset of tx.front()
  uint64_t txEnd = 0;
  uint64_t txSent = 0;
  uint64_t txAcked = 0;

  TimePoint readDl{};
  TimePoint writeDl{};

  std::vector<uint8_t> closePkt;
  uint64_t closeHits = 0;
  TimePoint reapAt{};
};

using State = Connection::State;

// The ngtcp2 callbacks of a client or server connection.
ngtcp2_callbacks MakeCallbacks(bool server);
ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref);

}  // namespace kelpa::quicconn
