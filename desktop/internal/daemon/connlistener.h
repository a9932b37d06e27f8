// The in-process listener of the file service: relayed and punched
// connections are pushed into it and the RPC server accepts them from it
// like TCP connections.
#pragma once

#include <condition_variable>
#include <mutex>

#include "shared/base/listener.h"

namespace kelpa::daemon {

class connListener final : public Listener {
 public:
  Result<ConnPtr> Accept() override;
  Status Close() override;
  std::string Addr() const override { return "relay"; }
  // Hands conn to a waiting Accept; closes it when the listener closes first.
  void push(ConnPtr conn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  ConnPtr slot_;        // the connection being handed over
  bool taken_ = false;  // the slot's connection was accepted
};

}  // namespace kelpa::daemon
