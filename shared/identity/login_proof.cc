/*
 * Builds and checks device login proofs. LoginProof draws a fresh hex nonce and signs a
 * newline-joined message with the device's Ed25519 key through OpenSSL. The message holds a
 * version line, the server fingerprint, the user name, the time and the nonce, and the proof joins
 * key, time, nonce and signature with dots. ProvenKey splits that text at its first three dots and
 * checks each hex part's exact length, the time window and the signature over the same message
 * rebuilt by Signed. On any failure it returns an empty ProvenLogin.
 */
#include "shared/identity/login_proof.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "shared/base/hex.h"

namespace kelpa::identity {

namespace {

// Both sides build the message here, so the version line and field order match by construction. A
// proof signed over any other layout fails verification.
std::string Signed(std::string_view server_fp, std::string_view username, int64_t unix, std::string_view nonce) {
  return "kelpa login proof 2\n" + std::string(server_fp) + "\n" + std::string(username) + "\n" +
         std::to_string(unix) + "\n" + std::string(nonce);
}

constexpr size_t kNonce = 16;

// Exactly 2n lower- or upper-case hex digits, as n bytes.
bool Unhex(std::string_view text, size_t n, std::string& out) {
  // A wrong length, such as a 63-digit key, is rejected before any digit is read.
  if (text.size() != 2 * n) return false;
  out.assign(n, '\0');
  for (size_t i = 0; i < n; i++) {
    unsigned v = 0;
    // The end check requires both characters to be consumed, so a pair like "7." is refused.
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
    out[i] = static_cast<char>(v);
  }
  return true;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Md = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

Result<std::string> LoginProof(const KeyPair& kp, std::string_view server_fp, std::string_view username,
                               int64_t unix) {
  // The nonce goes into both the signed message and the proof in its hex text form.
  auto nonce = RandomHex(kNonce);
  if (!nonce.ok()) return nonce.status().Wrap("login proof");
  // OpenSSL's raw Ed25519 private key is the 32-byte seed, not the 64-byte Private.
  std::string seed = kp.Seed();
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                       seed.size()),
          EVP_PKEY_free);
  Md md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string msg = Signed(server_fp, username, unix, *nonce);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no digest at init and signs the whole message in one EVP_DigestSign call. A null
  // handle, a failed call or a short signature all end in the same error.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != sig.size()) {
    return Status::Error("sign login proof");
  }
  // The hex parts come to 64 + 32 + 128 digits, plus the time and three dots.
  return Hex(kp.Public) + "." + std::to_string(unix) + "." + *nonce + "." + Hex(sig);
}

ProvenLogin ProvenKey(std::string_view proof, std::string_view server_fp, std::string_view username,
                      int64_t now_unix) {
  // Oversized text is dropped before any parsing, and an empty fingerprint never verifies.
  if (proof.size() > kMaxLoginProof || server_fp.empty()) return {};
  size_t a = proof.find('.');
  // Each search runs only after the previous dot was found, so c is npos whenever there are fewer
  // than three dots. Any extra dots fall into the signature part and fail its length check.
  size_t b = a == std::string_view::npos ? a : proof.find('.', a + 1);
  size_t c = b == std::string_view::npos ? b : proof.find('.', b + 1);
  if (c == std::string_view::npos) return {};
  std::string pub, nonce, sig;
  std::string_view nonce_hex = proof.substr(b + 1, c - b - 1);
  if (!Unhex(proof.substr(0, a), 32, pub) || !Unhex(nonce_hex, kNonce, nonce) || !Unhex(proof.substr(c + 1), 64, sig)) {
    return {};
  }
  std::string_view when = proof.substr(a + 1, b - a - 1);
  int64_t unix = 0;
  auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), unix);
  if (ec != std::errc() || end != when.data() + when.size()) return {};
  // The time must lie within kLoginProofSkew of now_unix on either side. For example, now 1000
  // accepts 880 through 1120.
  if (unix < now_unix - kLoginProofSkew || unix > now_unix + kLoginProofSkew) return {};
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                      pub.size()),
          EVP_PKEY_free);
  Md md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The message is rebuilt from the received hex text rather than the decoded bytes, so the
  // nonce's digit case must match what was signed.
  std::string msg = Signed(server_fp, username, unix, nonce_hex);
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    return {};
  }
  // The signature is returned so the caller can tell this proof apart from every other.
  return ProvenLogin{pub, sig, unix};
}

}  // namespace kelpa::identity
