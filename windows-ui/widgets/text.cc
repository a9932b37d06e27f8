/*
 * Converts text between UTF-8 and UTF-16 for the UI. The UTF-16 to UTF-8 direction walks the code
 * units by hand, joining each valid surrogate pair into one code point, replacing any unpaired
 * surrogate with U+FFFD and appending through kelpa::AppendRune. The other direction goes through
 * QString::fromUtf8, and Utf8ToCString also cuts at the first zero unit.
 */
#include "widgets/text.h"

#include "shared/base/utf8.h"


// Qt turns a lone surrogate into "?"; the UI wants U+FFFD like the rest of
// its conversions, so this direction is done here.
std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // A single unit needs at most 3 bytes, and a surrogate pair 4 bytes for 2 units, so this never
  // undershoots.
  out.reserve(s.size() * 3);
  auto put = [&out](char32_t c) { kelpa::AppendRune(out, c); };
  for (size_t i = 0; i < s.size(); i++) {
    char16_t u = s[i];
    // A high surrogate followed by a low one, e.g. D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const QString& s) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                         static_cast<size_t>(s.size())));
}

std::u16string Utf8ToUtf16(std::string_view s) {
  // Empty input returns at once without going through QString.
  if (s.empty()) return {};
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toStdU16String();
}

QString Utf8ToCString(std::string_view s) {
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  qsizetype zero = q.indexOf(QChar(u'\0'));
  if (zero >= 0) q.truncate(zero);
  return q;
}
