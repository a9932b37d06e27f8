// TCP as a kelpa::Conn: dialling with a cancellation context, listening and
// accepting. Addresses are "host:port" ("[v6]:port" for IPv6 literals); a
// listener on ":port" takes every interface, IPv4 and IPv6.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "shared/base/conn.h"
#include "shared/base/context.h"
#include "shared/base/listener.h"

namespace kelpa::tcpconn {

// Connects to addr, trying each resolved address in turn until one answers
// or ctx ends. Failures read "dial tcp ADDR: ..." (for example
// "dial tcp 127.0.0.1:9: connect: connection refused"); ctx's end gives
// "... operation was canceled" (kCanceled) or "... i/o timeout"
// (kDeadlineExceeded).
Result<ConnPtr> Dial(const Context& ctx, const std::string& addr);

class TcpListener : public Listener {
 public:
  ~TcpListener() override;
  Result<ConnPtr> Accept() override;
  Status Close() override;
  std::string Addr() const override;
  // The port actually bound (useful after listening on port 0).
  int Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);
  TcpListener(int fd, int wake, std::string addr, int port);
  int fd_, wake_;
  std::string addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);

}  // namespace kelpa::tcpconn
