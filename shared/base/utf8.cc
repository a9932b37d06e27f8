/*
 * Converts between UTF-8 bytes and single code points, and checks whole strings for strict
 * well-formedness. DecodeRune reads only the lead byte's length and the continuation bit pattern,
 * so it accepts overlong forms and surrogates. It turns a bad lead byte, a truncated sequence or a
 * missing continuation into U+FFFD and skips just one byte. AppendRune writes the shortest form
 * for the value's size class. ValidUTF8 checks more than DecodeRune does: it narrows the second
 * byte's range by lead byte, as the UTF-8 standard does.
 */
#include "shared/base/utf8.h"

namespace kelpa {

char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
  // gives 3, 11110xxx gives 4. A continuation byte (10xxxxxx) or 0xF8 and above gives 0. For
  // example, 0xE4 >> 4 == 14, so len is 3.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence that runs past the end gives a replacement for its lead byte alone, so each
  // remaining byte is then decoded on its own.
  if (len == 0 || i + len > s.size()) {
    i++;
    return kReplacementChar;
  }
  // 0x7F >> len keeps the payload bits of the lead byte. For len 3 the mask is 0x0F, the low four
  // bits; for len 2 it is 0x1F.
  char32_t r = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is skipped. The byte that broke the sequence is decoded next in its own
    // right, so "\xc3" "a" gives U+FFFD then 'a'.
    if ((cc & 0xC0) != 0x80) {
      i++;
      return kReplacementChar;
    }
    // Each continuation byte adds six payload bits below those already gathered.
    r = (r << 6) | (cc & 0x3F);
  }
  i += len;
  return r;
}

// The size class is picked by magnitude: below 0x80 takes one byte, below 0x800 two, below 0x10000
// three, and anything else four with the 0xF0 lead.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unlike DecodeRune, this refuses C0 and C1 leads, which only encode overlong forms. It also
// refuses F5 and above, and it limits the second byte after E0, ED, F0 and F4. This rules out
// overlong three- and four-byte forms, surrogates (ED A0..BF) and values past U+10FFFF (F4 90 and
// up).
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte.
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A truncated final sequence makes the whole string invalid rather than being replaced.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      // Only the second byte has the narrowed range; every later byte must be a plain
      // continuation, 0x80..0xBF.
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kelpa
