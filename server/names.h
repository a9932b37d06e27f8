// Checks of the names users give to what others see: display, label,
// group and device names, and share names, which also become folder names
// on friends' computers. Stored names are never checked again: rows made
// before a rule stay readable as they are.
#pragma once

#include <string_view>

#include "shared/base/status.h"

namespace kelpa::server {

// A name shown to others (display, label, group, device): at most kMaxName
// bytes of UTF-8; no control characters, line or paragraph separators,
// direction controls (overrides, embeddings, isolates, marks) or
// zero-width spaces. Joiners stay allowed: emoji and several scripts need
// them. Empty allowed only when allow_empty.
Status CheckName(std::string_view what, std::string_view name, bool allow_empty);
// A share name, a folder name on Windows: as CheckName, and no format
// characters at all, none of < > : " / \ | ? *, not only spaces and dots,
// not ending in a dot or a space, and no device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, alone or before an extension, in any case).
Status CheckShareName(std::string_view name);

}  // namespace kelpa::server
