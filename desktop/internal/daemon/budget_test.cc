// What friends may make the file service hold, against the open-files
// limit it is sized from.
#include <gtest/gtest.h>

#include "desktop/internal/daemon/daemon.h"

namespace kelpa::daemon {
namespace {

TEST(FsBudget, FriendsCanNeverTakeAllOfTheAgentsDescriptors) {
  for (size_t limit : {size_t{256}, size_t{1024}, size_t{4096}, size_t{524288}}) {
    SCOPED_TRACE(limit);
    Daemon::FsBudget b = Daemon::budgetFor(limit);
    const auto& h = b.files.handles;
    size_t friends = b.conns * Daemon::kDescriptorsPerConn + h.total;
    if (limit >= 1024) {
      EXPECT_LE(friends, limit * 2 / 3);
    }
    EXPECT_GT(b.conns, b.conns_per_source) << "one address never fills the service";
    EXPECT_LT(h.per_account, h.total) << "one friend never takes every handle";
    EXPECT_LE(h.per_device, h.per_account);
    EXPECT_GT(h.per_device, 0u);
    EXPECT_GE(h.reserves / h.reserve, 16u) << "many friends at a time keep a few handles each";
    EXPECT_LT(h.reserves, h.total);
  }
  // With room enough, a device keeps the usual number of open files.
  EXPECT_EQ(Daemon::budgetFor(524288).files.handles.per_device, localfs::kMaxHandlesPerDevice);
}

}  // namespace
}  // namespace kelpa::daemon
