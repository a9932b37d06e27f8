#include "shared/base/context.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>
#include <vector>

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
  // Long enough that a slow machine still checks it before it ends.
  Context c = Context::Background().WithTimeout(1s);
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(30s));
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

int ThreadsRunning() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Waits (bounded) for the thread count to come back to want.
bool ThreadsBackTo(int want) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (ThreadsRunning() == want) return true;
  return false;
}

TEST(ContextTest, DeadlinesEndInTheirOwnOrderWhateverOrderTheyWereSet) {
  Context root = Context::Background();
  // Far enough apart that a slow machine still sees one end before the other.
  Context late = root.WithTimeout(2s);
  Context early = root.WithTimeout(50ms);
  ASSERT_TRUE(early.WaitFor(30s)) << "waited for the earlier deadline";
  EXPECT_FALSE(late.Done());
  ASSERT_TRUE(late.WaitFor(30s)) << "waited for the later deadline";
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, NoTimerThreadOutlivesItsDeadlines) {
  const int before = ThreadsRunning();
  struct Case {
    const char* name;
    bool cancel;  // else the contexts are dropped
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"dropped", false}}) {
    {
      std::vector<Context> pending;
      for (int i = 0; i < 100; i++) pending.push_back(Context::Background().WithTimeout(1h));
      EXPECT_GT(ThreadsRunning(), before) << c.name << ": a deadline is pending";
      EXPECT_LE(ThreadsRunning(), before + 1) << c.name << ": one thread serves every deadline";
      if (c.cancel)
        for (auto& ctx : pending) ctx.Cancel();
    }
    EXPECT_TRUE(ThreadsBackTo(before)) << c.name << ": waited for the timer thread to end";
  }
  // A deadline that passes also lets the thread go, and a later one starts it again.
  for (int round = 0; round < 2; round++) {
    Context c = Context::Background().WithTimeout(20ms);
    ASSERT_TRUE(c.WaitFor(30s)) << "waited for the deadline";
    EXPECT_TRUE(ThreadsBackTo(before)) << "waited for the timer thread to end after round " << round;
  }
}

}  // namespace
}  // namespace kelpa
