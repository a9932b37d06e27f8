/*
 * Decodes a ReadResponse straight into the caller's dst buffer. Field 1 keeps at most cap bytes,
 * field 2 sets eof, and every other field is skipped after its size is checked. Any malformed tag,
 * length or wire type fails with INTERNAL.
 */
#include "desktop/internal/mount/readreply.h"

#include "desktop/internal/mount/wire.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelpa::mount {

namespace {

grpc::Status malformed(const char* what) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string("read reply: ") + what);
}

grpc::Status decode(Cursor& c, ReadReply* out) {
  // Reset first, so a reply without data reports got 0 and eof false.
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
        // Any nonzero varint counts as true.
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
  std::optional<Cursor> c;
  if (grpc::Status st = TakeReply(bb, "read reply", &c); !st.ok()) return st;
  return decode(*c, out);
}

}  // namespace kelpa::mount
