// Standard Base64 (RFC 4648 alphabet, "=" padding), decoded strictly: a value
// without its padding or with a stray character is refused with the position
// of the fault, so a damaged key file is reported rather than half read.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa {

std::string Base64Encode(const std::string& in);
// Line breaks (\r, \n) are skipped; anything else outside the alphabet fails
// with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(const std::string& in);

}  // namespace kelpa
