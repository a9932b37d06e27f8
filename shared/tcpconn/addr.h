// Address text for sockets, in the "host:port" form the rest of the system
// prints and parses.
#pragma once

#include <sys/socket.h>

#include <string>

#include "shared/base/status.h"

namespace kelpa::tcpconn {

struct HostPort {
  std::string host;  // without brackets; empty for "every interface"
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port".
Result<HostPort> SplitHostPort(const std::string& addr);

// "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatAddr(const sockaddr* sa);
int AddrPort(const sockaddr* sa);

// errno as text in lower case ("connection refused").
std::string ErrnoText(int err);

}  // namespace kelpa::tcpconn
