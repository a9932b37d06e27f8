#include "desktop/internal/mount/readreply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelpa::mount {

namespace {

// Reads across slice edges; every read is checked against what is left.
class Cursor {
 public:
  explicit Cursor(std::vector<grpc::Slice> s) : slices(std::move(s)) {
    for (const grpc::Slice& x : slices) left += x.size();
  }

  bool done() const { return left == 0; }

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

grpc::Status malformed(const char* what) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string("read reply: ") + what);
}

grpc::Status decode(Cursor& c, ReadReply* out) {
  out->got = 0;
  out->eof = false;
  while (!c.done()) {
    uint64_t tag;
    // Tags and lengths are 32-bit numbers, at most 5 bytes.
    if (!c.varint(&tag, 5) || tag > UINT32_MAX) return malformed("bad tag");
    uint64_t field = tag >> 3;
    int wire = static_cast<int>(tag & 7);
    if (field == 0) return malformed("field number 0");
    uint64_t v;
    switch (wire) {
      case 0:
        if (!c.varint(&v, 10)) return malformed("bad varint");
        if (field == 2) out->eof = v != 0;
        break;
      case 1:
        if (!c.take(nullptr, 8)) return malformed("short fixed64");
        break;
      case 5:
        if (!c.take(nullptr, 4)) return malformed("short fixed32");
        break;
      case 2: {
        if (!c.varint(&v, 5) || v > INT32_MAX) return malformed("bad length");
        size_t n = static_cast<size_t>(v);
        if (field != 1) {
          if (!c.take(nullptr, n)) return malformed("length past the end");
          break;
        }
        // A later data field replaces an earlier one.
        size_t keep = std::min(n, out->cap);
        if (!c.take(out->dst, keep) || !c.take(nullptr, n - keep)) return malformed("length past the end");
        out->got = keep;
        break;
      }
      default:
        return malformed("bad wire type");
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DecodeReadReply(grpc::ByteBuffer* bb, ReadReply* out) {
  if (bb == nullptr) return malformed("no payload");
  std::vector<grpc::Slice> slices;
  grpc::Status st = bb->Dump(&slices);
  // The slices hold their own references; the buffer is done with.
  bb->Clear();
  if (!st.ok()) return st;
  Cursor c(std::move(slices));
  return decode(c, out);
}

}  // namespace kelpa::mount
