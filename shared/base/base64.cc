#include "shared/base/base64.h"

namespace kelpa {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status Corrupt(size_t at) {
  return Status(Code::kInvalidArgument, "illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(const std::string& in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned quantum = 0;
  int have = 0;        // symbols in the current quantum
  size_t start = 0;    // input position where the current quantum began
  size_t i = 0;
  auto skip_breaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) i++;
  };
  for (;;) {
    skip_breaks();
    if (i == in.size()) break;
    if (have == 0) start = i;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // Padding is allowed only as the third or fourth symbol of the last
      // quantum, and must complete it.
      if (have < 2) return Corrupt(i);
      size_t pad_at = i;
      i++;
      if (have == 2) {
        skip_breaks();
        if (i == in.size()) return Corrupt(in.size());
        if (in[i] != '=') return Corrupt(pad_at);
        i++;
      }
      skip_breaks();
      if (i != in.size()) return Corrupt(i);
      if (have == 2) {
        out += static_cast<char>(quantum >> 4);
      } else {
        out += static_cast<char>(quantum >> 10);
        out += static_cast<char>((quantum >> 2) & 0xFF);
      }
      return out;
    }
    int v = Value(c);
    if (v < 0) return Corrupt(i);
    quantum = (quantum << 6) | static_cast<unsigned>(v);
    i++;
    if (++have == 4) {
      out += static_cast<char>(quantum >> 16);
      out += static_cast<char>((quantum >> 8) & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      have = 0;
    }
  }
  if (have != 0) return Corrupt(start);
  return out;
}

}  // namespace kelpa
