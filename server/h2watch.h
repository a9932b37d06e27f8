// Reads the frames of an HTTP/2 connection as they pass through the TLS
// front, both ways, and tells when the client abuses the protocol in ways
// gRPC would pay for: a header block that never ends, more streams open at
// once than the server allows (gRPC holds a client to that limit only once
// the client has acknowledged it), streams reset as fast as they are
// opened, new streams faster than any real client makes calls. It also
// notes when the client last made a call, so idle connections can be told
// from busy ones (pings do not count).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace kelpa::server {

struct H2Budget {
  // A header block (HEADERS and its CONTINUATIONs, frame headers counted)
  // larger than this ends the connection; gRPC takes 8 KiB of metadata.
  size_t max_header_block = 64 << 10;
  // Streams open at once (opened by the client, not yet ended by either
  // side); the server's own limit.
  size_t max_open = 100;
  // Stream resets sent by the client: a burst of this many, then this many
  // a second.
  double resets_burst = 32, resets_per_second = 8;
  // New streams (calls) opened by the client, likewise.
  double streams_burst = 1000, streams_per_second = 250;
};

class H2Watch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit H2Watch(H2Budget b = {}, Clock::time_point now = Clock::now());

  // Reads the next bytes the client sent; false when the connection is to
  // end, with why in reason().
  bool Feed(const char* data, size_t len, Clock::time_point now = Clock::now());
  // Reads the next bytes the server sent.
  void Answer(const char* data, size_t len);
  const std::string& reason() const { return reason_; }
  // When the client last opened a stream or sent data (the watch's start
  // until then).
  Clock::time_point last_call() const { return last_call_; }

 private:
  // Splits bytes into frames: calls on(type, flags, stream, length) for
  // each frame header and skips the payloads.
  struct Framer {
    unsigned char head[9];
    size_t have = 0;
    uint32_t left = 0;
    template <class F>
    bool Walk(const char* data, size_t len, F on);
  };
  struct Bucket {
    double tokens, burst, rate;
    Clock::time_point at;
    bool Take(Clock::time_point now);
  };
  bool FromClient(uint8_t type, uint8_t flags, uint32_t stream, uint32_t len, Clock::time_point now);

  H2Budget b_;
  Framer in_, out_;
  bool in_block_ = false;
  size_t block_ = 0;
  std::unordered_set<uint32_t> open_;
  Bucket resets_, streams_;
  Clock::time_point last_call_;
  std::string reason_;
};

}  // namespace kelpa::server
