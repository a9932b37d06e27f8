// Standard Base64 with padding (RFC 4648), strict on decode: wrong length,
// missing padding or a character outside the alphabet is an error.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/status.h"

namespace kelpa {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelpa
