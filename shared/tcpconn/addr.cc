/*
 * Parses and prints socket addresses in "host:port" text. It also turns errno into lower-case
 * messages for the error strings built elsewhere.
 */
#include "shared/tcpconn/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace kelpa::tcpconn {

Result<HostPort> SplitHostPort(const std::string& addr) {
  auto bad = [&](const char* why) {
    return Status(Code::kInvalidArgument, "address " + addr + ": " + why);
  };
  // Splits at the last colon, so "[::1]:80" gives host "[::1]" and port "80" before the brackets
  // are stripped.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  // An unbracketed host with a colon, as in "::1:80", is rejected rather than guessed at.
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.back() != ']') return bad("missing ']' in address");
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return bad("too many colons in address");
  }
  // "host:" has a colon but an empty port, so it fails like "host".
  if (hp.port.empty()) return bad("missing port in address");
  return hp;
}

std::string FormatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Families other than IPv4 and IPv6 print as "?".
  return "?";
}

int AddrPort(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // strerror(ECONNREFUSED) gives "Connection refused", which becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace kelpa::tcpconn
