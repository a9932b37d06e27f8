// A source of incoming byte-stream connections: a TCP listener, a QUIC
// listener, or an in-process listener fed with connections made elsewhere.
#pragma once

#include <string>

#include "shared/base/conn.h"

namespace kelpa {

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Once the listener is closed, fails with
  // "use of closed network connection" (code kCanceled). A code of
  // kResourceExhausted marks a passing shortage (no free descriptors): the
  // caller may wait and accept again.
  virtual Result<ConnPtr> Accept() = 0;
  // Wakes a waiting Accept; later ones fail at once. Safe to call twice.
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;
};

inline Status ClosedConnError() { return Status(Code::kCanceled, "use of closed network connection"); }

}  // namespace kelpa
