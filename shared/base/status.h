// Errors as values: a Status carries the text of what went wrong and, for
// failures that came from (or go to) an RPC, the gRPC status code. Each layer
// wraps the text with its own prefix ("mount: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelpa {

// gRPC status code numbers, kept here so non-RPC code can name them.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {
    if (code_ == Code::kOk) code_ = Code::kUnknown;
  }

  // A plain failure with a text and no particular RPC code.
  static Status Error(std::string message) { return Status(Code::kUnknown, std::move(message)); }
  static Status Ok() { return Status(); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "prefix: message", keeping the code and the end-of-stream mark.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    std::string s(prefix);
    s += ": ";
    s += message_;
    Status w(code_, std::move(s));
    w.eof_ = eof_;
    return w;
  }

  // The end of a byte stream (Conn::Read) or of an RPC stream. The mark is
  // carried beside the text, so it survives wrapping and no other failure
  // can pass for it by its wording.
  static Status Eof() {
    Status s(Code::kOutOfRange, "EOF");
    s.eof_ = true;
    return s;
  }
  bool IsEof() const { return eof_; }

 private:
  Code code_ = Code::kOk;
  std::string message_;
  bool eof_ = false;
};

// Result<T>: a value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    if (std::get<Status>(v_).ok()) v_ = Status::Error("internal: ok status without value");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, Status> v_;
};

// Go-style %q: a double-quoted string with escapes.
std::string Quote(std::string_view s);

}  // namespace kelpa
