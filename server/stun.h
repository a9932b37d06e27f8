// A STUN responder (RFC 5389 Binding only): each valid Binding request gets
// a success answer with XOR-MAPPED-ADDRESS and MAPPED-ADDRESS of its sender.
// Anything else is ignored.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/net.h"

namespace kelpa::server {

// The answer to one datagram from `from`, or none.
std::optional<std::string> StunAnswer(std::string_view datagram, const sockaddr* from);

class StunServer {
 public:
  static Result<std::unique_ptr<StunServer>> Listen(const HostPort& at);
  ~StunServer();
  std::string addr() const { return LocalAddr(fd_); }
  void Start();
  void Stop();

 private:
  explicit StunServer(int fd) : fd_(fd) {}
  void Loop();
  int fd_;
  Waker stop_;
  std::thread thread_;
};

}  // namespace kelpa::server
