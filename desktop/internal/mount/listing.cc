/*
 * Walks a Readdir reply's protobuf wire form field by field through the Cursor that TakeReply
 * gives. Each entry (field 1) is parsed into one reused FileInfo and handed to the caller's each
 * callback, so at most one entry is held at a time. A buffer past kMaxListingBytes or an entry
 * count past maxEntries fails with OUT_OF_RANGE and sets tooMany. Entries with refused names, or
 * larger than kMaxEntry, are skipped and counted in refused.
 */
#include "desktop/internal/mount/listing.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "desktop/internal/mount/wire.h"

namespace kelpa::mount {

namespace {

// A file's entry is its name (at most 255 bytes) and a few numbers; one
// far larger is no file's.
constexpr size_t kMaxEntry = 4096;

grpc::Status malformed(const std::string& what) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "listing: " + what);
}

}  // namespace

bool NameAllowed(const std::string& name) {
  // The explicit length of 2 puts the NUL into the searched set; a plain literal would end the
  // string before it.
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

grpc::Status DecodeListing(grpc::ByteBuffer* bb, Listing* out) {
  // Checked before TakeReply, so nothing of an oversized reply is decoded; the buffer is still
  // cleared, as the header promises.
  if (bb != nullptr && bb->Length() > kMaxListingBytes) {
    const size_t n = bb->Length();
    bb->Clear();
    out->tooMany = true;
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "listing: " + std::to_string(n) + " bytes, more than " +
                                                            std::to_string(kMaxListingBytes));
  }
  std::optional<Cursor> got;
  if (grpc::Status st = TakeReply(bb, "listing", &got); !st.ok()) return st;
  Cursor& c = *got;
  std::string raw;
  v1::FileInfo fi;
  bool wanted = true;
  while (!c.done()) {
    uint64_t tag, v;
    // Tags are at most 5 bytes and 32 bits, and field number 0 is never valid.
    if (!c.varint(&tag, 5) || tag > UINT32_MAX || (tag >> 3) == 0) return malformed("bad tag");
    switch (tag & 7) {
      case 0:
        if (!c.varint(&v, 10)) return malformed("bad varint");
        continue;
      case 1:
        if (!c.take(nullptr, 8)) return malformed("short fixed64");
        continue;
      case 5:
        if (!c.take(nullptr, 4)) return malformed("short fixed32");
        continue;
      case 2:
        break;
      default:
        return malformed("bad wire type");
    }
    // The length is checked against what remains here, so the takes below can never run short and
    // need no check of their own.
    if (!c.varint(&v, 5) || v > INT32_MAX || v > c.remaining()) return malformed("length past the end");
    const size_t n = static_cast<size_t>(v);
    if ((tag >> 3) != 1) {
      c.take(nullptr, n);
      continue;
    }
    // Counted before the size and name checks, so refused entries also count toward maxEntries.
    if (++out->entries > out->maxEntries) {
      out->tooMany = true;
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          "listing: more than " + std::to_string(out->maxEntries) + " entries");
    }
    // Once each returned false, later entries are only counted and skipped, not added to refused;
    // the rest of the reply is still walked, so it is still checked for form and count.
    if (!wanted || n > kMaxEntry) {
      if (wanted) out->refused++;
      c.take(nullptr, n);
      continue;
    }
    raw.resize(n);
    c.take(raw.data(), n);
    if (!fi.ParseFromString(raw) || !NameAllowed(fi.name())) {
      out->refused++;
      continue;
    }
    wanted = out->each(fi);
  }
  return grpc::Status::OK;
}

}  // namespace kelpa::mount
