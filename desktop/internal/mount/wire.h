// Reading protobuf's wire form straight from a reply's slices, for replies
// that are taken apart without building their messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

namespace kelpa::mount {

// Reads across slice edges; every read is checked against what is left.
class Cursor {
 public:
  explicit Cursor(std::vector<grpc::Slice> s) : slices(std::move(s)) {
    for (const grpc::Slice& x : slices) left += x.size();
  }

  bool done() const { return left == 0; }
  size_t remaining() const { return left; }

  bool byte(uint8_t* b) {
    if (left == 0) return false;
    next();
    *b = slices[at].begin()[off++];
    --left;
    return true;
  }

  // Copies n bytes to dst, or passes over them when dst is null.
  bool take(char* dst, size_t n) {
    if (n > left) return false;
    left -= n;
    while (n > 0) {
      next();
      size_t k = std::min(n, slices[at].size() - off);
      if (dst) {
        std::memcpy(dst, slices[at].begin() + off, k);
        dst += k;
      }
      off += k;
      n -= k;
    }
    return true;
  }

  // A varint of at most maxBytes bytes; bits beyond 64 are dropped.
  bool varint(uint64_t* v, int maxBytes) {
    *v = 0;
    for (int i = 0; i < maxBytes; ++i) {
      uint8_t b;
      if (!byte(&b)) return false;
      if (i < 10) *v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

 private:
  // Steps over used-up (and empty) slices; only called with bytes left.
  void next() {
    while (off == slices[at].size()) {
      ++at;
      off = 0;
    }
  }

  std::vector<grpc::Slice> slices;
  size_t at = 0;
  size_t off = 0;
  size_t left = 0;
};

// The reply's slices in a cursor, the buffer emptied (the slices hold their
// own references); what kind of reply it is names the error.
inline grpc::Status TakeReply(grpc::ByteBuffer* bb, const char* kind, std::optional<Cursor>* out) {
  if (bb == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kind) + ": no payload");
  std::vector<grpc::Slice> slices;
  grpc::Status st = bb->Dump(&slices);
  bb->Clear();
  if (st.ok()) out->emplace(std::move(slices));
  return st;
}

}  // namespace kelpa::mount
