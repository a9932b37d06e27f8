/*
 * Validates user-chosen names code point by code point with ICU. CheckName refuses control,
 * separator, bidi-control and the listed zero-width characters, and CheckShareName adds the rules
 * a Windows folder name needs. Both walk the UTF-8 through EachChar, which stops at the first
 * malformed sequence or the first refusal from its callback, so a name reports the error of its
 * earliest bad character.
 */
#include "server/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <string>

#include "server/check.h"

namespace kelpa::server {

namespace {

Status Bad(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }

// What no name shown to others may hold: it hides, reorders or breaks the
// text around it.
bool Hidden(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) return true;
  return c == 0x200B || c == 0x2060 || c == 0xFEFF;  // zero-width spaces and no-break
}

// The code points of a name, or an error when it is not UTF-8.
template <class F>
Status EachChar(std::string_view what, std::string_view name, F f) {
  const int32_t len = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // U8_NEXT decodes one code point starting at i, moves i past it, and sets c negative for an
    // ill-formed or truncated sequence, so the loop never reads past len.
    U8_NEXT(name.data(), i, len, c);
    if (c < 0) return Bad(std::string(what) + " is not valid UTF-8");
    if (Status s = f(c); !s.ok()) return s;
  }
  return Status::Ok();
}

// Windows keeps these names for devices, with or without an extension.
bool DeviceName(std::string_view name) {
  // Only the part before the first dot counts, and trailing spaces are dropped, so "com1.txt" and
  // "NUL .log" both reduce to a device base; a name without a dot keeps all of it.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
    return true;
  }
  // COM and LPT need one more character: "COM" alone (size 3) is allowed, and "COM10" fails below
  // because its two-byte tail is no superscript.
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
  std::string_view n = std::string_view(base).substr(3);
  // A digit, or the superscripts one to three that Windows counts as digits.
  return n.size() == 1 ? std::isdigit(static_cast<unsigned char>(n[0])) != 0
                       : n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3";
}

bool Space(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

Status CheckName(std::string_view what, std::string_view name, bool allow_empty) {
  std::string w(what);
  if (name.empty() && !allow_empty) return Bad(w + " is empty");
  if (name.size() > kMaxName) return Bad(w + " is longer than " + std::to_string(kMaxName) + " bytes");
  return EachChar(what, name, [&](UChar32 c) {
    if (u_charType(c) == U_CONTROL_CHAR) return Bad(w + " contains control characters");
    if (Hidden(c)) return Bad(w + " contains invisible or direction-changing characters");
    return Status::Ok();
  });
}

Status CheckShareName(std::string_view name) {
  if (Status s = CheckName("share name", name, false); !s.ok()) return s;
  bool only_dots_and_spaces = true;
  UChar32 last = 0;
  // Second pass: CheckName has already refused empty, overlong and malformed names, so every
  // character decodes here and last ends as the final code point.
  Status s = EachChar("share name", name, [&](UChar32 c) {
    // Format characters include the joiners that CheckName lets through, so share names are
    // stricter than display names.
    if (u_charType(c) == U_FORMAT_CHAR) return Bad("share name contains invisible or direction-changing characters");
    if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return Bad("share name may not contain any of < > : \" / \\ | ? *");
    }
    if (c != '.' && !Space(c)) only_dots_and_spaces = false;
    last = c;
    return Status::Ok();
  });
  if (!s.ok()) return s;
  if (only_dots_and_spaces) return Bad("share name may not be only spaces and dots");
  if (last == '.' || Space(last)) return Bad("share name may not end in a dot or a space");
  if (DeviceName(name)) return Bad("share name is a name Windows keeps for devices, such as CON or COM1");
  return Status::Ok();
}

}  // namespace kelpa::server
