// The device key: one Ed25519 key pair per agent profile, kept in the key
// file device.key as {"seed":"<Base64>"} with the seed sealed for the user.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa::identity {

struct KeyPair {
  std::string Public;   // 32 bytes
  std::string Private;  // 64 bytes: the seed, then the public key

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();  // wipes Private

  // The first half of Private.
  std::string Seed() const { return Private.substr(0, 32); }
};

// Derives the pair from a 32-byte seed (RFC 8032).
Result<KeyPair> FromSeed(const std::string& seed);

// A new pair from the system's random source; fails with
// "generate ed25519 key: %w".
Result<KeyPair> Generate();

// Reads the key file. A missing file fails with code kNotFound and the
// text "open PATH: no such file or directory"; the other failures are
// "identity: parse key file: %w", "identity: decode seed: %w", the sealing
// layer's own, and "identity: bad seed length %d".
Result<KeyPair> Load(const std::string& path);

// Load without the read: the pair the key file's bytes hold, or Load's
// failures after the first.
Result<KeyPair> Decode(const std::string& data);

// Writes the key file (0600; missing folders 0700), replacing any file
// there. A private key that is not 64 bytes fails with
// "identity: invalid private key size".
Status Save(const KeyPair& kp, const std::string& path);

// Moves a key file that can no longer be used out of the way without losing
// it: renamed to PATH.unreadable, or PATH.unreadable-2, -3, ... when that
// name is taken (nothing is ever replaced). Gives the new name.
Result<std::string> SetAside(const std::string& path);

// Load, or when there is no file, Generate and Save. Any other failure of
// Load is returned and the file is left as it is.
Result<KeyPair> LoadOrCreate(const std::string& path);

}  // namespace kelpa::identity
