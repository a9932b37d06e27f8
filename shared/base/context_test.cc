#include "shared/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpa {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParent) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, DeadlineEndsContext) {
  Context c = Context::Background().WithTimeout(50ms);
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Deadline().has_value());
}

TEST(ContextTest, OnDoneRunsOnceEvenWhenLate) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> n{0};
  c.OnDone([&] { n++; });
  c.Cancel();
  c.Cancel();
  c.OnDone([&] { n++; });
  EXPECT_EQ(n.load(), 2);
}

}  // namespace
}  // namespace kelpa
