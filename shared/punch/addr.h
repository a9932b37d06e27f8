// IPv4 UDP addresses as the punch socket, the candidates and QUIC use them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "shared/base/status.h"

namespace kelpa::punch {

struct Addr {
  uint32_t ip = 0;  // host byte order
  uint16_t port = 0;

  // "a.b.c.d:port", the candidate text.
  std::string String() const;
  sockaddr_in Sockaddr() const;
  static Addr FromSockaddr(const sockaddr_in& sa);
  bool operator==(const Addr&) const = default;
};

// A candidate as peers write it: a dotted IPv4 address, ":" and a port
// from 1 to 65535. Nothing is looked up: a host name in a peer's list is
// refused, so a peer cannot make this device ask a resolver of its choice.
Result<Addr> ParseCandidate(const std::string& text);

// Resolves "host:port" (the host may be bracketed) to an IPv4 UDP address; for
// the device's own settings (STUN servers), never for a peer's candidates.
Result<Addr> ResolveUDP4(const std::string& hostport);

}  // namespace kelpa::punch
