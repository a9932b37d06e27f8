// Bytes as lower-case hexadecimal text, two characters per byte, high
// nibble first.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/status.h"

namespace kelpa {

std::string Hex(std::string_view bytes);
// n bytes from the system's secure random source, as 2n hex characters.
Result<std::string> RandomHex(size_t n);

}  // namespace kelpa
