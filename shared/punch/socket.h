// The punch socket: one IPv4 UDP socket that carries STUN, punch datagrams
// and QUIC at once. A reader thread owns the receiving side: it answers
// Binding requests, hands every other STUN message to ReadFrom, and gives
// the rest to the attached packet handler (the QUIC transport) or, with
// none attached, to ReadFrom as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/base/status.h"
#include "shared/punch/addr.h"

namespace kelpa::punch {

struct InDatagram {
  const uint8_t* data;
  size_t len;
  Addr from;
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Runs on the socket's reader thread with the datagrams that are not
  // STUN, in arrival order, a batch at a time; the bytes live only for
  // the call.
  virtual void HandlePackets(const InDatagram* d, size_t n) = 0;
  // Runs once when the socket's owner closes it.
  virtual void SocketClosed() {}
};

// One datagram, or with segment set, len / segment datagrams of segment
// bytes each (the last may be shorter) lying back to back, all to one
// address; the kernel cuts them apart where it can (UDP segmentation
// offload), else they go out one by one.
struct OutDatagram {
  const void* data;
  size_t len;
  Addr to;
  size_t segment = 0;
};

class UdpSocket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Packet {
    size_t n = 0;  // bytes copied into the caller's buffer
    Addr from;
  };

  ~UdpSocket();  // closes
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram. Safe from any thread.
  Status SendTo(const void* data, size_t len, const Addr& to);
  // Sends n datagrams in order, with as few system calls as it can.
  Status SendMany(const OutDatagram* d, size_t n);
  // Whether the kernel takes segmented sends and hands over coalesced
  // receives on this socket (false after it refused one).
  bool Offload() const;
  // From now on every datagram is sent and received on its own, as on a
  // kernel without the offloads.
  void DisableOffload();
  // The next datagram left for readers (see above), truncated to cap;
  // fails at the read deadline or when the socket closes.
  Result<Packet> ReadFrom(void* buf, size_t cap);
  // A zero time point clears the deadline; a waiting read sees the change.
  Status SetReadDeadline(TimePoint t);
  Addr LocalAddr() const;
  // Stops the reader and closes the socket; later calls fail. Idempotent.
  Status Close();
  bool Closed() const;

  // The handler that receives the non-STUN datagrams: the one already
  // attached while it lives, else the one make() returns. The socket keeps
  // only a weak reference; when the handler is gone, datagrams go back to
  // ReadFrom.
  std::shared_ptr<PacketHandler> Attach(const std::function<std::shared_ptr<PacketHandler>()>& make);

  struct Core;

 private:
  explicit UdpSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  friend Result<std::shared_ptr<UdpSocket>> ListenUDP(const std::string& addr);
  std::shared_ptr<Core> core_;
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// Opens an IPv4 UDP socket bound to addr ("0.0.0.0:0" for any address and
// any port). Its datagrams are never fragmented: one larger than the path
// fails to send.
Result<UdpSocketPtr> ListenUDP(const std::string& addr);

}  // namespace kelpa::punch
