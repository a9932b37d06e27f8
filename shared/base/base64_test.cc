#include "shared/base/base64.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(Base64Test, RoundTrips) {
  struct Row { std::string plain, text; };
  for (const Row& r : {Row{"", ""}, Row{std::string("\0\1\2", 3), "AAEC"}, Row{"a", "YQ=="},
                       Row{"ab", "YWI="}, Row{"abc", "YWJj"}, Row{"\xff\xfe", "//4="}}) {
    EXPECT_EQ(Base64Encode(r.plain), r.text);
    auto d = Base64Decode(r.text);
    ASSERT_TRUE(d.ok()) << r.text;
    EXPECT_EQ(*d, r.plain);
  }
}

TEST(Base64Test, RejectsMalformed) {
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ=a", "====", "a b=", "YWJj\n", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelpa
