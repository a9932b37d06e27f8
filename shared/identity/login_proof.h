// A device's proof, sent beside a login, that it holds its device key: the
// user name and the time, signed with that key. The server lets a right
// password from a device registered to the account past the delays that
// failures from other callers built, even ones behind the same address.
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
constexpr int64_t kLoginProofSkew = 300;

// "HEX(public key).UNIX.HEX(signature)".
Result<std::string> LoginProof(const KeyPair& kp, std::string_view username, int64_t unix);
// The 32-byte public key of a well-formed proof signed for this user name
// within kLoginProofSkew of now; "" for anything else.
std::string ProvenKey(std::string_view proof, std::string_view username, int64_t now_unix);

}  // namespace kelpa::identity
