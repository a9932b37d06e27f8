// The thin wrapper around ngtcp2: one Endpoint per punch socket runs every
// QUIC connection on it (client and server side alike), routes datagrams
// by connection id and drives the timers. Each connection carries exactly
// one bidirectional stream, which is what callers read and write.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/status.h"
#include "shared/punch/socket.h"

namespace kelpa::quicconn {

class Connection;  // one QUIC connection; opaque outside engine.cc

// Bytes of datagrams on their way out; grows without zeroing, since every
// byte is written before it counts.
class OutBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return p_.get(); }
  // Room for n more bytes at the end, valid until the next call.
  uint8_t* room(size_t n) {
    if (cap_ < size_ + n) {
      size_t cap = std::max(cap_ * 2, size_ + n + (256 << 10));
      std::unique_ptr<uint8_t[]> p(new uint8_t[cap]);
      if (size_) std::memcpy(p.get(), p_.get(), size_);
      p_ = std::move(p);
      cap_ = cap;
    }
    return p_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }
  void clear() { size_ = 0; }
  void swap(OutBuffer& o) {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0, cap_ = 0;
};

class TlsCredentials;
using TimePoint = std::chrono::steady_clock::time_point;

class Endpoint : public punch::PacketHandler, public std::enable_shared_from_this<Endpoint> {
 public:
  // The endpoint of sock, made and attached on first use.
  static Result<std::shared_ptr<Endpoint>> For(const punch::UdpSocketPtr& sock);
  ~Endpoint() override;

  void HandlePackets(const punch::InDatagram* d, size_t n) override;
  // Every connection on the socket ends at once, and so does listening.
  void SocketClosed() override;

  // Client: handshake with peer offering alpn, then open the stream;
  // gives up when ctx ends.
  Result<std::shared_ptr<Connection>> Connect(const Context& ctx, const punch::Addr& peer, const std::string& alpn);

  // Server: accept connections that agree on alpn. ctx is the listener's:
  // Accept fails once it ends.
  Status Listen(const Context& ctx, const std::string& alpn);
  // The next connection whose first stream arrived, in arrival order.
  Result<std::shared_ptr<Connection>> Accept(const Context& ctx);
  // Takes no new connections and closes those not yet accepted.
  void StopListening();

  // Stream operations.
  Result<size_t> Read(Connection& c, void* buf, size_t len);
  Result<size_t> Write(Connection& c, const void* buf, size_t len);
  void SetReadDeadline(Connection& c, TimePoint t);
  void SetWriteDeadline(Connection& c, TimePoint t);
  // Closes the whole connection with application error 0, after giving
  // written data a short while to be acknowledged.
  void Close(Connection& c);

  std::string LocalAddr() const { return local_.String(); }
  std::string RemoteAddr(const Connection& c) const;

 private:
  explicit Endpoint(punch::UdpSocketPtr sock);

  friend struct Callbacks;
  std::shared_ptr<Connection> newConnection(bool server, const punch::Addr& peer);
  void handleLocked(const uint8_t* data, size_t len, const punch::Addr& from);
  void feed(Connection& c, const uint8_t* data, size_t len, const punch::Addr& from);
  void flush(Connection& c);
  void onError(Connection& c, int rv);
  void closeWith(Connection& c, bool application, uint64_t code, int liberr, Status why);
  void reap(Connection& c);
  void onTimer(Connection& c, TimePoint now);
  TimePoint expiry(Connection& c);
  void armTimer(Connection& c);
  void timerLoop();
  void registerCid(Connection& c, const std::string& key);
  void unregisterCid(Connection& c, const std::string& key);
  void streamArrived(Connection& c);
  // Datagrams are made under mu_ and sent after it is released, in the
  // order they were made.
  void queue(const uint8_t* data, size_t len, const punch::Addr& to);
  // Room for one datagram at the end of the queue, and the datagram
  // written there; a run of equal-sized datagrams to one address becomes
  // one segmented send.
  uint8_t* reserveOut(size_t cap);
  void commitOut(size_t len, const punch::Addr& to);
  void sendPending();

  punch::UdpSocketPtr sock_;
  punch::Addr local_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> byCid_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> touched_;  // fed in the current batch

  bool listening_ = false;
  std::string listenAlpn_;
  std::shared_ptr<TlsCredentials> serverTls_;
  std::deque<std::shared_ptr<Connection>> acceptQ_;
  std::condition_variable acceptCv_;
  std::shared_ptr<TlsCredentials> clientTls_;

  struct Out {
    size_t off, len;
    punch::Addr to;
    size_t seg;  // size of each datagram in the run; the last may be shorter
  };
  std::mutex sendMu_;  // taken before mu_, never while holding it
  OutBuffer outBytes_;
  std::vector<Out> out_;
  // Owned by whoever holds sendMu_.
  OutBuffer sendBytes_;
  std::vector<Out> sendOut_;
  std::vector<punch::OutDatagram> sendList_;

  std::condition_variable timerCv_;
  TimePoint timerAt_ = TimePoint::max();
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace kelpa::quicconn
