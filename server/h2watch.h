// Reads the frames of an HTTP/2 connection as they pass through the TLS
// front, both ways, and keeps the client within what gRPC would otherwise
// pay for. A stream opened past the server's limit (gRPC holds a client to
// that limit only once the client has acknowledged it) is refused with
// RST_STREAM REFUSED_STREAM, as HTTP/2 allows; new streams beyond their
// rate are held back, not cut, so a busy client is slowed down and still
// served. Only real floods end the connection: a header block that never
// ends, streams reset (or refused) faster than any client cancels calls.
// It also tells how many calls await their answer and when the client last
// made a call, so idle connections can be told from busy ones (pings do not
// count).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelpa::server {

struct H2Budget {
  // A header block (HEADERS and its CONTINUATIONs, frame headers counted)
  // larger than this ends the connection; gRPC takes 8 KiB of metadata.
  size_t max_header_block = 64 << 10;
  // Streams open at once (opened by the client, not yet ended by either
  // side); the server's own limit. A stream past it is refused.
  size_t max_open = 256;
  // Streams the client reset, or that were refused: a burst of this many,
  // then this many a second. A client may cancel every call it has in
  // flight at once.
  double resets_burst = 512, resets_per_second = 64;
  // New streams (calls) opened by the client, likewise; past them the
  // client's further frames wait.
  double streams_burst = 1000, streams_per_second = 1000;
  // Refusals the client has not taken yet; a client that opens streams
  // past the limit and does not read its answers is cut past this many.
  size_t max_unsent_refusals = 4096;
};

// The budget of a connection that has not carried a session token while
// its network is penalised for abuse.
H2Budget Probation(const H2Budget& b);

class H2Watch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit H2Watch(H2Budget b = {}, Clock::time_point now = Clock::now());

  // Reads the next bytes the client sent. Sets *passed to how many of them
  // may go on to the server now: all, unless new streams must wait (until
  // resume_at()) or frames of the watch's own must go first (ToServer()).
  // The rest is to be fed again. false when the connection is to end, with
  // why in reason().
  bool Feed(const char* data, size_t len, size_t* passed, Clock::time_point now = Clock::now());
  // Reads the next bytes the server sent.
  void Answer(const char* data, size_t len);
  // Frames of the watch's own for the server (resets of refused streams),
  // to be sent before the rest of the client's bytes; taking empties them.
  std::string TakeToServer();
  // Frames for the client (refusals), at most max bytes of them; to be sent
  // only where the server's frames end (at_boundary()).
  std::string TakeToClient(size_t max);
  bool has_to_client() const { return !to_client_.empty(); }
  bool at_boundary() const { return out_.have == 0 && out_.left == 0; }
  // The GOAWAY (ENHANCE_YOUR_CALM, with reason()) that tells a client cut
  // off why.
  std::string GoAway() const;
  // When held-back bytes may be fed again.
  Clock::time_point resume_at() const { return resume_at_; }
  void SetBudget(const H2Budget& b, Clock::time_point now = Clock::now());

  const std::string& reason() const { return reason_; }
  // When the client last opened a stream or sent data (the watch's start
  // until then).
  Clock::time_point last_call() const { return last_call_; }
  // Calls whose request the client has sent in full and whose answer has
  // not ended yet.
  size_t in_flight() const { return in_flight_; }

 private:
  // Splits bytes into frames: calls on(type, flags, stream, length) for
  // each frame header and skips the payloads. on() may stop the walk
  // before the frame (kHold: the header's last byte is given back) or
  // after its payload (kAfter); Walk returns the bytes it took.
  enum class Step { kGo, kHold, kAfter, kCut };
  struct Framer {
    unsigned char head[9];
    size_t have = 0;
    uint32_t left = 0;
    bool stop_after = false;
    template <class F>
    size_t Walk(const char* data, size_t len, F on, bool* cut);
  };
  struct Bucket {
    double tokens, burst, rate;
    Clock::time_point at;
    void Refill(Clock::time_point now);
    bool Take(Clock::time_point now);
    Clock::time_point NextAt() const;
  };
  struct Open {
    bool client_done = false;  // the client ended its side
  };
  Step FromClient(uint8_t type, uint8_t flags, uint32_t stream, uint32_t len, Clock::time_point now);
  void Ended(uint32_t stream);
  void Refuse(uint32_t stream);

  H2Budget b_;
  Framer in_, out_;
  bool in_block_ = false;
  size_t block_ = 0;
  std::unordered_map<uint32_t, Open> open_;
  size_t in_flight_ = 0;
  uint32_t last_stream_ = 0;      // the highest the client opened
  uint32_t refused_pending_ = 0;  // a refused stream whose header block goes on
  Bucket resets_, streams_;
  Clock::time_point last_call_, resume_at_;
  std::string refusing_;  // for the server once the frame in hand has passed
  std::string to_server_, to_client_;
  std::string reason_;
};

}  // namespace kelpa::server
