// A Read reply taken straight from the received bytes into the caller's
// buffer: no ReadResponse is built, so a 1 MiB piece costs no string of its
// own and one copy fewer.
#pragma once

#include <cstddef>

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace kelpa::mount {

struct ReadReply {
  char* dst = nullptr;  // where the data goes
  size_t cap = 0;       // bytes of data kept; the rest of a longer reply is dropped
  size_t got = 0;       // bytes put at dst
  bool eof = false;
};

// Decodes the wire form of ReadResponse (data = 1, eof = 2; other fields
// skipped) from the buffer's slices, then empties the buffer. Groups are
// refused, as are malformed replies; nothing is read past the buffer.
grpc::Status DecodeReadReply(grpc::ByteBuffer* bb, ReadReply* out);

}  // namespace kelpa::mount

template <>
class grpc::SerializationTraits<kelpa::mount::ReadReply> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, kelpa::mount::ReadReply* out) {
    return kelpa::mount::DecodeReadReply(bb, out);
  }
};
