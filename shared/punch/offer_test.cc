/*
 * Checks Offer marshalling against exact JSON text, and ParseOffer against a table of accepted and
 * refused inputs and a round trip.
 */
#include "shared/punch/offer.h"

#include <gtest/gtest.h>

namespace kelpa::punch {
namespace {

TEST(Offer, Marshal) {
  struct Case {
    Offer offer;
    const char* want;
  } cases[] = {
      {{"5f0c", {"192.0.2.7:50123", "203.0.113.1:4444"}}, R"({"s":"5f0c","a":["192.0.2.7:50123","203.0.113.1:4444"]})"},
      {{"5f0c", {}}, R"({"s":"5f0c","a":null})"},
      {{"", {}}, R"({"s":"","a":null})"},
      {{"q\"\\", {"x"}}, R"({"s":"q\"\\","a":["x"]})"},
  };
  // The comparison is on exact bytes, so member order and escaping matter.
  for (const auto& c : cases) EXPECT_EQ(c.offer.Marshal(), c.want);
}

TEST(Offer, MarshalNeverFailsOnBadBytes) {
  // Two bytes that are not UTF-8 in s: Marshal replaces them, and parsing must still succeed with
  // a intact.
  Offer o{std::string("\xff\xfe", 2), {"a"}};
  auto back = ParseOffer(o.Marshal());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->a, std::vector<std::string>{"a"});
}

TEST(ParseOffer, Cases) {
  struct Case {
    const char* json;
    bool ok;
    Offer want;
  } cases[] = {
      {R"({"s":"id","a":["1.2.3.4:5","6.7.8.9:10"]})", true, {"id", {"1.2.3.4:5", "6.7.8.9:10"}}},
      {R"({"a":["1.2.3.4:5"],"s":"id"})", true, {"id", {"1.2.3.4:5"}}},
      {R"({"s":"id","a":null})", true, {"id", {}}},
      {R"({"s":"id"})", true, {"id", {}}},
      {R"({"a":[]})", true, {"", {}}},
      {R"({"s":null,"x":{"y":1}})", true, {"", {}}},
      {R"({})", true, {"", {}}},
      {R"(null)", true, {"", {}}},
      {R"({"s":5})", false, {}},
      {R"({"s":"id","a":"1.2.3.4:5"})", false, {}},
      {R"({"s":"id","a":[1]})", false, {}},
      {R"(["id"])", false, {}},
      {R"({"s":"id")", false, {}},
      {"", false, {}},
      {"punch", false, {}},
  };
  // Reordered members, unknown members and a bare null are accepted; wrong types, truncated text,
  // empty input and a plain word are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseOffer(c.json);
    ASSERT_EQ(got.ok(), c.ok) << got.status().message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// With a non-empty list, marshalling then parsing yields an equal offer.
TEST(ParseOffer, RoundTrip) {
  Offer o{"0b9c3e0e-8f71-4c4f-9a43-4f8e0d3f2a11", {"10.0.0.2:41000", "198.51.100.9:62000"}};
  auto back = ParseOffer(o.Marshal());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);
}

}  // namespace
}  // namespace kelpa::punch
