// A device's proof, sent beside a login, that it holds its device key: the
// server's certificate fingerprint (as the agent pinned it), the user name,
// the time and a fresh nonce, signed with that key. The server lets a right
// password from a device registered to the account past the delays that
// failures from other callers built, even ones behind the same address. A
// proof made for another server does not pass here, and the server takes
// each proof once: a copy replayed from elsewhere counts as no proof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/status.h"
#include "shared/identity/keypair.h"

namespace kelpa::identity {

// The metadata key of a login call that carries the proof.
constexpr char kLoginProofKey[] = "x-device-proof";
// How far a proof's time may be from the server's.
constexpr int64_t kLoginProofSkew = 120;
// Longer metadata is no proof (and is not read).
constexpr size_t kMaxLoginProof = 512;

// "HEX(public key).UNIX.HEX(16-byte nonce).HEX(signature)". server_fp is the
// lower-case hex SHA-256 of the server's certificate.
Result<std::string> LoginProof(const KeyPair& kp, std::string_view server_fp, std::string_view username,
                               int64_t unix);

struct ProvenLogin {
  std::string key;        // the device's 32-byte public key; "" when nothing is proven
  std::string signature;  // what tells this proof from every other
  int64_t unix = 0;
};
// A well-formed proof signed for this server and user name within
// kLoginProofSkew of now; an empty key for anything else (proofs of the
// older form, without server and nonce, included).
ProvenLogin ProvenKey(std::string_view proof, std::string_view server_fp, std::string_view username,
                      int64_t now_unix);

}  // namespace kelpa::identity
