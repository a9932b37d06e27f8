// Takes the padding off the client's padded HEADERS and DATA frames before
// gRPC reads them (HTTP/2 allows padding; gRPC does not read it). A padded
// frame is rewritten in place once it is whole; until then it, like a frame
// header not yet whole, waits at the end of the buffer for more bytes. The
// padding of DATA frames counted against the flow-control windows, which
// gRPC never learns of: the credit it would have given back is handed out
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kelpa::server {

class H2Unpad {
 public:
  // Reads buf[from, *len) (the bytes before `from` were read already),
  // unpads whole padded frames in place (*len shrinks) and returns up to
  // where the bytes are ready to go on; the rest waits for more.
  size_t Ready(char* buf, size_t from, size_t* len);
  // WINDOW_UPDATE frames for the padding read so far (a whole number of
  // 13-byte frames, at most max bytes); taking empties them.
  std::string TakeCredit(size_t max);
  bool has_credit() const { return connection_ > 0 || !streams_.empty(); }

 private:
  uint32_t left_ = 0;  // payload bytes of the frame passing through
  uint64_t connection_ = 0;
  std::map<uint32_t, uint64_t> streams_;
};

}  // namespace kelpa::server
