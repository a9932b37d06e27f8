// Splits the bytes of a pipe connection into request lines of any length.
// Each byte is searched for the line end once and moved at most once, so
// a line of many megabytes costs time in proportion to its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpa::agentipc {

class LineReader {
 public:
  // Appends bytes read from the connection. Views given out earlier end.
  void Append(const char* p, size_t n) {
    if (start_ == buf_.size() && buf_.capacity() > kKeep) {
      // The room a long line took goes back once it has been handled.
      std::string().swap(buf_);
      start_ = scanned_ = 0;
    }
    if (start_ > 0) {
      // What is left is the beginning of one line; move it to the front once.
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    buf_.append(p, n);
  }

  // The next whole line without its "\n", valid until the next Append.
  bool Next(std::string_view* line) {
    size_t nl = buf_.find('\n', scanned_);
    examined_ += (nl == std::string::npos ? buf_.size() : nl + 1) - scanned_;
    if (nl == std::string::npos) {
      scanned_ = buf_.size();
      return false;
    }
    *line = std::string_view(buf_).substr(start_, nl - start_);
    start_ = scanned_ = nl + 1;
    return true;
  }

  // At the end of the connection: the last line, which has no "\n".
  bool Rest(std::string_view* line) {
    if (start_ >= buf_.size()) return false;
    *line = std::string_view(buf_).substr(start_);
    start_ = scanned_ = buf_.size();
    return true;
  }

  // Bytes searched for a line end so far.
  size_t examined() const { return examined_; }

 private:
  static constexpr size_t kKeep = 1 << 20;
  std::string buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes before this hold no line end after start_
  size_t examined_ = 0;
};

}  // namespace kelpa::agentipc
