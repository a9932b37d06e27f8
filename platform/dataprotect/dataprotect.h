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
// values written earlier stay readable). Text sealed under another per-user
// key (one that is gone) fails with code kDataLoss: see SealedElsewhere.
Result<std::string> Unseal(const std::string& text);

// Whether Unseal failed because the value was sealed under a per-user key
// other than the current one (or was altered): it will never open here.
inline bool SealedElsewhere(const Status& s) { return s.code() == Code::kDataLoss; }

// The key file: $XDG_DATA_HOME/kelpa/user.key (else ~/.local/share/...).
Result<std::string> UserKeyPath();

}  // namespace kelpa::platform
