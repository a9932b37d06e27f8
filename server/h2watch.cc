/*
 * Walks the frames of both directions with two Framers. Each client frame header goes through
 * FromClient, which measures header blocks, records streams the client opens and ends, refuses
 * streams past max_open and draws on two token buckets. Each server frame header only ends
 * streams. Feed holds client bytes back when a new stream finds no token, by giving back the
 * header's last byte so the frame is seen again on a later feed. A refusal is queued twice: a
 * CANCEL for the server, moved into to_server_ only after the refused frame has passed, and a
 * REFUSED_STREAM for the client.
 */
#include "server/h2watch.h"

#include <algorithm>
#include <utility>

namespace kelpa::server {

namespace {
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint32_t kRefusedStream = 0x7, kCancel = 0x8;
constexpr size_t kRstLen = 13;

// Builds a 13-byte RST_STREAM frame: a 9-byte header with payload length 4, no flags and the
// stream id in bytes 5 to 8, then the error code in bytes 9 to 12, both big-endian; stream 5 with
// code 8 gives 00 00 00 05 then 00 00 00 08.
std::string RstStream(uint32_t stream, uint32_t code) {
  std::string f(kRstLen, '\0');
  f[2] = 4;
  f[3] = static_cast<char>(kRstStream);
  for (int i = 0; i < 4; i++) {
    f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
    f[9 + i] = static_cast<char>(code >> (24 - 8 * i));
  }
  return f;
}
}  // namespace

// Copies b, caps max_open at 16 and sets small fixed rates: 8 resets at once then 1 a second, 32
// new streams at once then 4 a second; the header block size and unsent refusals limits stay as in
// b.
H2Budget Probation(const H2Budget& b) {
  H2Budget p = b;
  p.max_open = std::min<size_t>(b.max_open, 16);
  p.resets_burst = 8;
  p.resets_per_second = 1;
  p.streams_burst = 32;
  p.streams_per_second = 4;
  return p;
}

template <class F>
size_t H2Watch::Framer::Walk(const char* data, size_t len, F on, bool* cut) {
  // The loop alternates between skipping the payload still owed (left) and gathering the 9 header
  // bytes, which may arrive split over several feeds (have counts those kept in head).
  size_t pos = 0;
  while (pos < len) {
    if (left > 0) {
      size_t n = std::min<size_t>(left, len - pos);
      left -= static_cast<uint32_t>(n);
      pos += n;
      // A kAfter frame ends the walk exactly at its last payload byte; clearing stop_after lets
      // the next walk go on normally.
      if (left == 0 && stop_after) {
        stop_after = false;
        return pos;
      }
      continue;
    }
    size_t n = std::min(sizeof head - have, len - pos);
    std::copy(data + pos, data + pos + n, head + have);
    have += n;
    pos += n;
    if (have < sizeof head) continue;
    // The payload length is 24-bit big-endian; the stream id drops the reserved top bit.
    uint32_t length = uint32_t{head[0]} << 16 | uint32_t{head[1]} << 8 | head[2];
    uint32_t stream = (uint32_t{head[5]} << 24 | uint32_t{head[6]} << 16 | uint32_t{head[7]} << 8 | head[8]) &
                      0x7fffffff;
    Step s = on(head[3], head[4], stream, length);
    if (s == Step::kCut) {
      *cut = true;
      return pos;
    }
    if (s == Step::kHold) {
      // The header's last byte comes again with the next feed; until then
      // the server holds an unfinished frame header and does nothing.
      have = sizeof head - 1;
      // Leaving the header's last byte untaken makes the caller feed it again, so on() is asked
      // anew about the same frame.
      return pos - 1;
    }
    have = 0;
    // kGo and kAfter both go on to skip the payload; a kAfter frame with no payload stops at once,
    // otherwise stop_after stops the walk once the payload is through, so the caller can put its
    // own frames right after it.
    left = length;
    if (s == Step::kAfter) {
      if (left == 0) return pos;
      stop_after = true;
    }
  }
  return pos;
}

void H2Watch::Bucket::Refill(Clock::time_point now) {
  // Adds rate tokens for each second since the last refill, capped at burst: at rate 4, burst 32
  // and 10 tokens, 2.5 seconds later there are 20.
  tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - at).count());
  at = now;
}

bool H2Watch::Bucket::Take(Clock::time_point now) {
  Refill(now);
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

H2Watch::Clock::time_point H2Watch::Bucket::NextAt() const {
  // The time until one whole token: 0.5 tokens at rate 4 give 0.125 s; a zero rate waits 1 s, and
  // the wait is at least 1 ms after the last refill.
  double wait = rate > 0 ? (1 - tokens) / rate : 1;
  return at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(wait, 0.001)));
}

H2Watch::H2Watch(H2Budget b, Clock::time_point now) : last_call_(now), resume_at_(now) { SetBudget(b, now); }

void H2Watch::SetBudget(const H2Budget& b, Clock::time_point now) {
  b_ = b;
  // Each bucket starts full at its burst, so setting a budget also refills both.
  resets_ = {b.resets_burst, b.resets_burst, b.resets_per_second, now};
  streams_ = {b.streams_burst, b.streams_burst, b.streams_per_second, now};
}

bool H2Watch::Feed(const char* data, size_t len, size_t* passed, Clock::time_point now) {
  bool cut = false;
  *passed = in_.Walk(
      data, len, [&](uint8_t type, uint8_t flags, uint32_t stream, uint32_t n) {
        return FromClient(type, flags, stream, n, now);
      },
      &cut);
  // A refusal goes to the server only where its header block has ended.
  if (!in_.stop_after) to_server_ += std::exchange(refusing_, {});
  return !cut;
}

void H2Watch::Answer(const char* data, size_t len) {
  bool cut = false;
  out_.Walk(
      data, len, [&](uint8_t type, uint8_t flags, uint32_t stream, uint32_t) {
        // Only the server's ends are watched here: RST_STREAM, or END_STREAM on HEADERS or DATA,
        // drops the stream; the length goes unused because the Framer skips payloads itself.
        if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream))) Ended(stream);
        return Step::kGo;
      },
      &cut);
}

std::string H2Watch::GoAway() const {
  // The debug data is reason_ cut to 256 bytes; the payload length, 8 for last stream id and error
  // code plus the debug size, goes in bytes 1 and 2, type 0x7 in byte 3, on stream 0.
  std::string debug = reason_.substr(0, 256);
  std::string f(17, '\0');
  uint32_t n = 8 + static_cast<uint32_t>(debug.size());
  f[1] = static_cast<char>(n >> 8);
  f[2] = static_cast<char>(n);
  f[3] = 0x7;
  for (int i = 0; i < 4; i++) f[9 + i] = static_cast<char>(last_stream_ >> (24 - 8 * i));
  f[16] = 0xb;  // ENHANCE_YOUR_CALM
  return f + debug;
}

std::string H2Watch::TakeToServer() { return std::exchange(to_server_, {}); }
std::string H2Watch::TakeToClient(size_t max) {
  // max is rounded down to whole frames: max 40 takes 39 bytes, three refusals, and a max under 13
  // takes nothing.
  size_t n = std::min(to_client_.size(), max / kRstLen * kRstLen);  // whole RST_STREAM frames
  std::string f = to_client_.substr(0, n);
  to_client_.erase(0, n);
  return f;
}

// A stream counts in in_flight_ only once the client has ended its side, so only then is the count
// lowered; an unknown or already ended stream changes nothing.
void H2Watch::Ended(uint32_t stream) {
  auto it = open_.find(stream);
  if (it == open_.end()) return;
  if (it->second.client_done) in_flight_--;
  open_.erase(it);
}

// The server has the refused stream's header block (its header table must
// stay in step with the client's) and is told the stream is cancelled; the
// client is told it was refused, so it may try again.
void H2Watch::Refuse(uint32_t stream) {
  refusing_ += RstStream(stream, kCancel);
  to_client_ += RstStream(stream, kRefusedStream);
}

H2Watch::Step H2Watch::FromClient(uint8_t type, uint8_t flags, uint32_t stream, uint32_t len,
                                  Clock::time_point now) {
  // A stream opens only by HEADERS on an odd id above every id opened so far; trailers or a reused
  // id open nothing.
  bool opens = type == kHeaders && (stream & 1) && stream > last_stream_;
  // Without a token for a new stream, the frame is held with nothing in it counted, and resume_at_
  // says when to feed again.
  if (opens && !streams_.Take(now)) {
    resume_at_ = streams_.NextAt();
    return Step::kHold;
  }
  if (type == kHeaders || (type == kContinuation && in_block_)) {
    // Each frame adds its 9-byte header plus payload, starting over at each HEADERS: a 100-byte
    // HEADERS and a 50-byte CONTINUATION make 168.
    block_ = (type == kHeaders ? 0 : block_) + 9 + len;
    in_block_ = !(flags & kEndHeaders);
    if (block_ > b_.max_header_block) {
      reason_ = "header block larger than " + std::to_string(b_.max_header_block >> 10) + " KiB";
      return Step::kCut;
    }
  }
  auto client_done = [&](uint32_t s) {
    auto it = open_.find(s);
    if (it == open_.end() || it->second.client_done) return;
    it->second.client_done = true;
    in_flight_++;
  };
  if (type == kHeaders) {
    last_call_ = now;
    if (opens) {
      last_stream_ = stream;
      // At the limit each refusal draws on the reset bucket as a client reset does, so refusing
      // again and again ends in a cut.
      if (open_.size() >= b_.max_open) {
        if (!resets_.Take(now)) {
          reason_ = "more than " + std::to_string(b_.max_open) + " streams open, again and again";
          return Step::kCut;
        }
        // to_client_ holds only whole 13-byte refusals, so this compares their count with
        // max_unsent_refusals.
        if (to_client_.size() >= b_.max_unsent_refusals * kRstLen) {
          reason_ = "refused streams past the limit without reading";
          return Step::kCut;
        }
        // The refused block goes on in CONTINUATION frames; the refusal waits for the one with
        // END_HEADERS so the server's CANCEL never falls inside the block.
        if (in_block_) {
          refused_pending_ = stream;
          return Step::kGo;
        }
        Refuse(stream);
        // A refused stream is not put in open_, though last_stream_ has already moved past it.
        return Step::kAfter;
      }
      open_[stream] = {};
    }
    // END_STREAM on HEADERS, a request with no body or trailers, ends the client's side.
    if (flags & kEndStream) client_done(stream);
  } else if (type == kContinuation) {
    // The CONTINUATION that ends a refused block: the refusal is made now and placed after its
    // payload.
    if (refused_pending_ != 0 && !in_block_) {
      Refuse(std::exchange(refused_pending_, 0));
      return Step::kAfter;
    }
  } else if (type == kData) {
    last_call_ = now;
    if (flags & kEndStream) client_done(stream);
  } else if (type == kRstStream) {
    // A client reset ends the stream and takes a token; with no token left the connection is cut.
    Ended(stream);
    if (!resets_.Take(now)) {
      reason_ = "too many stream resets";
      return Step::kCut;
    }
  }
  return Step::kGo;
}

}  // namespace kelpa::server
