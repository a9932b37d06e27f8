// Socket helpers shared by the TLS listener and the STUN responder.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "shared/base/status.h"

namespace kelpa::server {

struct HostPort {
  std::string host;
  int port = 0;
};

// "HOST:PORT" or "[V6]:PORT"; port 0 to 65535.
Result<HostPort> SplitHostPort(std::string_view text);
// A bound socket (listening when type is SOCK_STREAM), close-on-exec and
// non-blocking.
Result<int> BindSocket(const HostPort& at, int type);
// The bound address of a socket as "HOST:PORT" ("[V6]:PORT").
std::string LocalAddr(int fd);
std::string FormatAddr(const sockaddr* sa);

// An eventfd that wakes poll loops when signalled.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Signal();

 private:
  int fd_;
};

}  // namespace kelpa::server
