// Per-user data protection: seals a secret under a per-user key so that the
// stored text is useless to anyone without that key. The sealed text starts
// with kSealedPrefix, which neither a plain token nor plain Base64 can hold.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa::platform {

inline constexpr const char* kSealedPrefix = "kelpa-sealed:1:";

bool IsSealed(const std::string& text);
// Seals plain bytes into printable text.
Result<std::string> Seal(const std::string& plain);
// Opens sealed text; text without the prefix is returned unchanged (plain
// values written earlier stay readable).
Result<std::string> Unseal(const std::string& text);

// The key file: $XDG_DATA_HOME/kelpa/user.key (else ~/.local/share/...).
Result<std::string> UserKeyPath();

}  // namespace kelpa::platform
