/*
 * Draws ids, tokens and six-digit codes from libsodium's random source and formats them as text,
 * and also gives a raw SHA-256 digest and the current Unix time. InitRandom must succeed before
 * the others are called.
 */
#include "server/random.h"

#include <sodium.h>

#include <ctime>

namespace kelpa::server {

bool InitRandom() { return sodium_init() >= 0; }

std::string NewId() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant) of a random UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = Hex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string NewToken() {
  unsigned char b[32];
  randombytes_buf(b, sizeof b);
  return Hex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::string NewSmsCode() {
  std::string code = std::to_string(randombytes_uniform(1000000));
  // Left-pads with zeros, so a draw of 4207 becomes "004207". The draw is below one million, so
  // code.size() is at most 6.
  return std::string(6 - code.size(), '0') + code;
}

std::string Sha256(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace kelpa::server
