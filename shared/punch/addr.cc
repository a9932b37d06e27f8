/*
 * Converts between Addr, which keeps the IPv4 address in host byte order, and the socket structure
 * and text forms. ParseCandidate accepts only a literal dotted address with a port from 1 to 65535
 * and performs no lookup. ResolveUDP4 also accepts a bracketed host and treats an empty host as
 * address 0. For names it falls back to getaddrinfo and takes the first IPv4 result.
 */
#include "shared/punch/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace kelpa::punch {

std::string Addr::String() const {
  char buf[INET_ADDRSTRLEN] = {};
  // in_addr holds network order, so the host-order ip is swapped back before formatting;
  // 0x7f000001 prints as 127.0.0.1.
  in_addr a{htonl(ip)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

sockaddr_in Addr::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

Addr Addr::FromSockaddr(const sockaddr_in& sa) {
  return Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

Result<Addr> ParseCandidate(const std::string& text) {
  auto fail = [&](const std::string& why) { return Status::Error("candidate " + Quote(text) + ": " + why); };
  // The last colon splits host from port, so "::1:4000" gives host "::1", which inet_pton then
  // rejects.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("missing port");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // At most five digits keeps stoul from throwing or overflowing; the numeric range is checked
  // next.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return fail("invalid port");
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return fail("invalid port");
  in_addr a{};
  // inet_pton takes only the four-part dotted form, never a name.
  if (host.size() > 15 || inet_pton(AF_INET, host.c_str(), &a) != 1) return fail("not an IPv4 address");
  return Addr{ntohl(a.s_addr), static_cast<uint16_t>(p)};
}

Result<Addr> ResolveUDP4(const std::string& hostport) {
  auto fail = [&](const std::string& why) {
    return Status::Error("resolve " + hostport + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return fail("invalid port");
  }
  uint16_t p = static_cast<uint16_t>(std::stoul(port));
  // An empty host, as in ":0", gives address 0, the wildcard 0.0.0.0.
  if (host.empty()) return Addr{0, p};
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return Addr{ntohl(a.s_addr), p};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // EAI_SYSTEM means the reason is in errno rather than in the resolver's own code.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  // Kept as the result when the list holds no AF_INET entry; the first one found replaces it.
  Result<Addr> out = fail("no suitable address found");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    out = Addr{ntohl(sa->sin_addr.s_addr), p};
    break;
  }
  // Freed after every successful lookup, including when no entry matched.
  freeaddrinfo(res);
  return out;
}

}  // namespace kelpa::punch
