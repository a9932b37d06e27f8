#include "shared/base/base64.h"

#include <openssl/evp.h>

namespace kelpa {

namespace {

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Status Corrupt(size_t at) {
  return Status(Code::kInvalidArgument, "illegal base64 data at input byte " + std::to_string(at));
}

// The symbols of in without line breaks, checked strictly: padding only as
// the third or fourth symbol of the last quantum and completing it, whole
// quanta only. A fault is reported at the input byte where it is found.
Result<std::string> Symbols(const std::string& in, size_t* padding) {
  std::string out;
  out.reserve(in.size());
  *padding = 0;
  int have = 0;      // symbols in the current quantum
  size_t start = 0;  // input position where the current quantum began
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
      *padding = static_cast<size_t>(4 - have);
      out.append(*padding, '=');
      return out;
    }
    if (!InAlphabet(c)) return Corrupt(i);
    out += static_cast<char>(c);
    i++;
    if (++have == 4) have = 0;
  }
  if (have != 0) return Corrupt(start);
  return out;
}

}  // namespace

std::string Base64Encode(const std::string& in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(const std::string& in) {
  size_t padding = 0;
  auto symbols = Symbols(in, &padding);
  if (!symbols.ok()) return symbols.status();
  std::string out(symbols->size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(symbols->data()), static_cast<int>(symbols->size()));
  if (n < 0) return Corrupt(0);  // not reached: the symbols were checked
  // EVP_DecodeBlock counts the bytes that padding stands for as zeros.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace kelpa
