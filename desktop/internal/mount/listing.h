// A Readdir reply taken apart entry by entry as it is read from the
// received bytes: no ReaddirResponse is built, so what an owner sends costs
// this side no more than its bytes and one entry at a time. Names the
// kernel would refuse are left out and counted; a reply with too many
// entries, or one entry too large to be a file's, is refused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "shared/pb/fs.pb.h"

namespace kelpa::mount {

// What one listing may hold: beyond either it is refused as a whole.
inline constexpr size_t kMaxListingBytes = 32 << 20;
inline constexpr size_t kMaxListingEntries = 500000;

// Whether a directory entry could be shown under this name: not empty, not
// "." or "..", no "/" or NUL, at most 255 bytes.
bool NameAllowed(const std::string& name);

struct Listing {
  // Each entry in the reply's order; false: nothing more is wanted.
  std::function<bool(const v1::FileInfo&)> each;
  size_t maxEntries = kMaxListingEntries;
  size_t entries = 0;  // seen, shown or not
  size_t refused = 0;  // left out for their names or their size
  bool tooMany = false;  // beyond either bound: refused as a whole
};

// Decodes the wire form of ReaddirResponse (entries = 1; other fields
// skipped) from the buffer's slices, then empties it. A malformed reply, or
// one beyond kMaxListingBytes or maxEntries (tooMany), fails; entries given
// to each before then stay given.
grpc::Status DecodeListing(grpc::ByteBuffer* bb, Listing* out);

}  // namespace kelpa::mount

template <>
class grpc::SerializationTraits<kelpa::mount::Listing> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, kelpa::mount::Listing* out) {
    return kelpa::mount::DecodeListing(bb, out);
  }
};
