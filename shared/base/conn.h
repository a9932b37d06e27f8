// A byte-stream connection: TCP, a QUIC stream or a relay stream. The secure
// carrier runs TLS over any of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "shared/base/status.h"

namespace kelpa {

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;

  // Reads at least one byte, or returns Status::Eof() at the end of the
  // stream, or an error.
  virtual Result<size_t> Read(void* buf, size_t len) = 0;
  // Writes all len bytes or fails.
  virtual Result<size_t> Write(const void* buf, size_t len) = 0;
  // Ends the connection; pending and later reads and writes fail.
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // A zero time point clears a deadline.
  virtual Status SetDeadline(TimePoint t) = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

}  // namespace kelpa
