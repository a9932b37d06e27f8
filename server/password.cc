/*
 * Hashes and checks passwords in libsodium's argon2id string format, which stores the salt and
 * cost parameters inside the hash text, so verification needs only that text.
 */
#include "server/password.h"

#include <sodium.h>

namespace kelpa::server {

Result<std::string> HashPassword(std::string_view password) {
  char out[crypto_pwhash_argon2id_STRBYTES];
  if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != 0) {
    return Status(Code::kInternal, "hash password: out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  return crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void SpendVerify(std::string_view password) {
  // Built once, on the first call, through thread-safe static initialisation; later calls only
  // verify against it.
  static const std::string dummy = [] {
    auto h = HashPassword("kelpa timing equaliser");
    return h.ok() ? *h : std::string();
  }();
  if (!dummy.empty()) (void)VerifyPassword(dummy, password);
}

}  // namespace kelpa::server
