/*
 * Turns bytes into lower-case hex, 0xF0 becoming "f0", and draws random bytes from OpenSSL for
 * RandomHex.
 */
#include "shared/base/hex.h"

#include <openssl/rand.h>

namespace kelpa {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  std::string raw(n, '\0');
  // Any result from RAND_bytes other than 1 becomes kInternal.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return Status(Code::kInternal, "random source failed");
  return Hex(raw);
}

}  // namespace kelpa
