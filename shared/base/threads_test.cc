/*
 * Holds four counted threads at a shared gate and checks three things. The count stays above zero
 * while the threads are held. It reaches zero only after every thread has run. By then the threads
 * have released the shared token they captured.
 */
#include "shared/base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kelpa {
namespace {

using namespace std::chrono_literals;

TEST(ThreadCountTest, WaitEndsOnlyWhenEveryThreadHasDroppedWhatItCaptured) {
  auto threads = std::make_shared<ThreadCount>();
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; i++)
    SpawnCounted(threads, [gate, token, &ran] {
      // The 10 s bound keeps a failed test from hanging forever; normally set_value opens the
      // gate.
      gate.wait_for(10s);
      ran++;
    });
  // Waiting 50 ms must time out, because all four threads are blocked at the gate and still
  // counted.
  EXPECT_FALSE(threads->WaitZeroFor(50ms)) << "threads held at the gate count as running";
  go.set_value();
  ASSERT_TRUE(threads->WaitZeroFor(10s)) << "waited for the four threads";
  EXPECT_EQ(ran.load(), 4);
  // Each lambda copy of token is destroyed before its Done, so only the test's own reference is
  // left.
  EXPECT_EQ(token.use_count(), 1) << "captures are gone once the count is zero";
}

}  // namespace
}  // namespace kelpa
