/*
 * Checks that encoding round-trips and that decoding refuses malformed input, naming the input
 * byte where the fault is found.
 */
#include "shared/base/base64.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  std::string data;
  // Lengths 0 to 7 cover every remainder modulo 3 at least twice, so no padding, one "=" and two
  // "=" are all decoded, with bytes from 0xF0 up.
  for (int n = 0; n < 8; n++) {
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
    data += static_cast<char>(0xF0 + n);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // 32 bytes encode to (32 + 2) / 3 * 4 = 44 symbols.
  EXPECT_EQ(Base64Encode(std::string(32, '\0')).size(), 44u);
}

TEST(Base64Test, DecodesStrictly) {
  struct Case { const char* in; const char* out; const char* err; };
  // Fault positions follow the strict check: "Zm9vYg" ends mid-quantum and reports where that
  // quantum began, 4; "Zm9vYg=" lacks its second "=" and reports the input's end, 7; "Zm9vYg=x"
  // reports the first "=", 6.
  const Case cases[] = {
      {"", "", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"Zm9vYmE=", "fooba", nullptr},
      {"Zm9v\r\nYmFy", "foobar", nullptr},
      {"Zm9vYg", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9vYg=", nullptr, "illegal base64 data at input byte 7"},
      {"Zm9vYg=x", nullptr, "illegal base64 data at input byte 6"},
      {"Zm9v!", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9vY===", nullptr, "illegal base64 data at input byte 5"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
      {"Zm9v-_", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace kelpa
