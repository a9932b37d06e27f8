#include "server/h2watch.h"

#include <algorithm>

namespace kelpa::server {

namespace {
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
}  // namespace

template <class F>
bool H2Watch::Framer::Walk(const char* data, size_t len, F on) {
  while (len > 0) {
    if (left > 0) {
      size_t n = std::min<size_t>(left, len);
      left -= static_cast<uint32_t>(n);
      data += n;
      len -= n;
      continue;
    }
    size_t n = std::min(sizeof head - have, len);
    std::copy(data, data + n, head + have);
    have += n;
    data += n;
    len -= n;
    if (have < sizeof head) continue;
    have = 0;
    left = uint32_t{head[0]} << 16 | uint32_t{head[1]} << 8 | head[2];
    uint32_t stream = (uint32_t{head[5]} << 24 | uint32_t{head[6]} << 16 | uint32_t{head[7]} << 8 | head[8]) &
                      0x7fffffff;
    if (!on(head[3], head[4], stream, left)) return false;
  }
  return true;
}

bool H2Watch::Bucket::Take(Clock::time_point now) {
  tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - at).count());
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

H2Watch::H2Watch(H2Budget b, Clock::time_point now)
    : b_(b),
      resets_{b.resets_burst, b.resets_burst, b.resets_per_second, now},
      streams_{b.streams_burst, b.streams_burst, b.streams_per_second, now},
      last_call_(now) {}

bool H2Watch::Feed(const char* data, size_t len, Clock::time_point now) {
  return in_.Walk(data, len, [&](uint8_t type, uint8_t flags, uint32_t stream, uint32_t n) {
    return FromClient(type, flags, stream, n, now);
  });
}

void H2Watch::Answer(const char* data, size_t len) {
  out_.Walk(data, len, [&](uint8_t type, uint8_t flags, uint32_t stream, uint32_t) {
    if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream))) open_.erase(stream);
    return true;
  });
}

bool H2Watch::FromClient(uint8_t type, uint8_t flags, uint32_t stream, uint32_t len, Clock::time_point now) {
  if (type == kHeaders || (type == kContinuation && in_block_)) {
    block_ = (type == kHeaders ? 0 : block_) + 9 + len;
    in_block_ = !(flags & kEndHeaders);
    if (block_ > b_.max_header_block) {
      reason_ = "header block larger than " + std::to_string(b_.max_header_block >> 10) + " KiB";
      return false;
    }
  }
  if (type == kHeaders) {
    last_call_ = now;
    if (open_.insert(stream).second) {
      if (!streams_.Take(now)) {
        reason_ = "too many new streams";
        return false;
      }
      if (open_.size() > b_.max_open) {
        reason_ = "more than " + std::to_string(b_.max_open) + " streams open";
        return false;
      }
    }
  } else if (type == kData) {
    last_call_ = now;
  } else if (type == kRstStream) {
    open_.erase(stream);
    if (!resets_.Take(now)) {
      reason_ = "too many stream resets";
      return false;
    }
  }
  return true;
}

}  // namespace kelpa::server
