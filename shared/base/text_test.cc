/*
 * Tests the UTF-8 helpers and the hex helpers through small tables of cases. Decoding runs rune by
 * rune with DecodeRune, and the result is encoded again with AppendRune. ValidUTF8 is checked
 * against well-formed text and against each kind of malformed input it must refuse. Hex and
 * RandomHex are checked for their lowercase digits, their length and their randomness.
 */
#include <gtest/gtest.h>

#include "shared/base/hex.h"
#include "shared/base/utf8.h"

namespace kelpa {
namespace {

TEST(Utf8Test, DecodesAndEncodesWithReplacementForInvalidBytes) {
  struct Case { std::string in; std::u32string runes; };
  const Case cases[] = {
      {"a\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80", U"a\u00e9\u4f60\U0001F600"},
      {"\xff" "b", U"\uFFFDb"},
      {"\xe4\xbd", U"\uFFFD\uFFFD"},         // cut short: each byte alone
      {"\xc3" "a", U"\uFFFDa"},              // continuation missing
  };
  for (const Case& c : cases) {
    std::u32string got;
    // The loop has no increment of its own because DecodeRune moves i past whatever it consumed,
    // including a single bad byte.
    for (size_t i = 0; i < c.in.size();) got += DecodeRune(c.in, i);
    EXPECT_EQ(got, c.runes);
    std::string back;
    for (char32_t r : got) AppendRune(back, r);
    // The round trip can only be checked when no U+FFFD came back, since a replacement encodes as
    // its own three bytes and not as the byte it stood for.
    if (got.find(kReplacementChar) == std::u32string::npos) {
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(Utf8Test, ValidOnlyForWellFormedText) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "notes.txt", true},
      {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
      {"latin-1 byte from an old archive", "caf\xE9.txt", false},
      {"cut short", "\xE4\xB8", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.what;
}

TEST(HexTest, LowerCaseTwoPerByteAndRandomOfTheAskedLength) {
  // The explicit length of 4 keeps the leading NUL byte, which the const char* constructor alone
  // would treat as the end of the string.
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  auto r = RandomHex(24);
  ASSERT_TRUE(r.ok());
  // Each random byte becomes two digits, so 24 bytes give 48 characters.
  EXPECT_EQ(r->size(), 48u);
  EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two independent draws of 24 bytes are expected to differ; an equal pair would fail the test.
  EXPECT_NE(*r, *RandomHex(24));
}

}  // namespace
}  // namespace kelpa
