/*
 * Checks each permission's text and rights, and which texts ParsePerm refuses.
 */
#include "shared/acl/acl.h"

#include <gtest/gtest.h>

namespace kelpa::acl {
namespace {

TEST(AclTest, PermTable) {
  struct Row { Perm p; const char* text; bool read, write; };
  // The values 3 and -1 lie outside the named ones: 3 still reads and writes because the checks
  // compare order, -1 grants nothing, and both print "none".
  for (const Row& r : {Row{PermNone, "none", false, false}, Row{PermRO, "ro", true, false},
                       Row{PermRW, "rw", true, true}, Row{static_cast<Perm>(3), "none", true, true},
                       Row{static_cast<Perm>(-1), "none", false, false}}) {
    EXPECT_EQ(String(r.p), r.text);
    EXPECT_EQ(CanRead(r.p), r.read);
    EXPECT_EQ(CanWrite(r.p), r.write);
  }
}

TEST(AclTest, ParsePerm) {
  EXPECT_EQ(*ParsePerm("ro"), PermRO);
  EXPECT_EQ(*ParsePerm("rw"), PermRW);
  // "none" is refused even though String prints it.
  for (const char* bad : {"RW", "none", "", "r"}) {
    auto r = ParsePerm(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), std::string("acl: invalid perm \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace kelpa::acl
