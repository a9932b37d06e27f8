/*
 * Strips padding from HTTP/2 DATA and HEADERS frames in a receive buffer, shrinking the buffer in
 * place, and records how much flow-control window the removed padding used. Ready walks frames
 * from an offset; other frames pass through as left_, the count of body bytes still to skip.
 * TakeCredit later turns the recorded counts into WINDOW_UPDATE frames for the connection and for
 * each stream.
 */
#include "server/h2unpad.h"

#include <algorithm>
#include <cstring>

namespace kelpa::server {

namespace {
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kWindowUpdate = 0x8;
constexpr uint8_t kEndStream = 0x1, kPadded = 0x8;
constexpr size_t kHead = 9, kUpdateLen = 13;
// Larger frames than the buffer holds cannot wait in it whole; the server
// allows none (its largest frame is 16 KiB).
constexpr size_t kMaxWhole = 32 << 10;

// Builds a 13-byte frame: a 9-byte header with payload length 4 and the given stream id, then the
// increment, both big-endian.
std::string WindowUpdate(uint32_t stream, uint32_t n) {
  std::string f(kUpdateLen, '\0');
  f[2] = 4;
  f[3] = static_cast<char>(kWindowUpdate);
  for (int i = 0; i < 4; i++) {
    f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
    f[9 + i] = static_cast<char>(n >> (24 - 8 * i));
  }
  return f;
}
}  // namespace

// Returns the offset up to which bytes are final; the bytes from there to *len are an incomplete
// frame header or padded frame, to be kept and passed again once more data arrives.
size_t H2Unpad::Ready(char* buf, size_t from, size_t* len) {
  size_t pos = from;
  while (pos < *len) {
    if (left_ > 0) {
      size_t n = std::min<size_t>(left_, *len - pos);
      left_ -= static_cast<uint32_t>(n);
      pos += n;
      continue;
    }
    if (*len - pos < kHead) break;
    auto* h = reinterpret_cast<unsigned char*>(buf + pos);
    uint32_t length = uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | h[2];
    uint8_t type = h[3], flags = h[4];
    uint32_t stream = (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
    // Only padded frames that fit within kMaxWhole are rewritten; any other frame has its body
    // skipped untouched.
    bool padded = (type == kData || type == kHeaders) && (flags & kPadded) && length > 0 && kHead + length <= kMaxWhole;
    if (!padded) {
      pos += kHead;
      left_ = length;
      continue;
    }
    if (*len - pos < kHead + length) break;  // the rest of it is still to come
    // Removes the pad-length byte plus that many padding bytes. Example: length 10 with a pad
    // length of 3 gives cut 4 and keep 6.
    uint32_t cut = 1 + uint32_t{h[kHead]};
    if (cut > length) {
      // Padding longer than the frame: gRPC refuses it as it stands.
      pos += kHead;
      left_ = length;
      continue;
    }
    uint32_t keep = length - cut;
    std::memmove(buf + pos + kHead, buf + pos + kHead + 1, keep);
    std::memmove(buf + pos + kHead + keep, buf + pos + kHead + length, *len - (pos + kHead + length));
    *len -= cut;
    h[0] = static_cast<unsigned char>(keep >> 16);
    h[1] = static_cast<unsigned char>(keep >> 8);
    h[2] = static_cast<unsigned char>(keep);
    h[4] = flags & ~kPadded;
    if (type == kData) {
      // Padding counts against flow-control windows, so the removed bytes are owed back to the
      // connection, and to the stream unless this frame ends it.
      connection_ += cut;
      if (!(flags & kEndStream)) streams_[stream] += cut;
    }
    pos += kHead + keep;
  }
  return pos;
}

std::string H2Unpad::TakeCredit(size_t max) {
  std::string out;
  auto put = [&](uint32_t stream, uint64_t& n) {
    // Stops when another 13-byte frame would exceed max, leaving the rest owed for a later call;
    // each update carries at most 2^31-1.
    while (n > 0 && out.size() + kUpdateLen <= max) {
      uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, 0x7fffffff));
      out += WindowUpdate(stream, k);
      n -= k;
    }
  };
  put(0, connection_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    put(it->first, it->second);
    // Streams that have been fully credited are dropped from the map.
    it = it->second == 0 ? streams_.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace kelpa::server
