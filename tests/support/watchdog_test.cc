// A case that never returns: the watchdog must report it with the stack of
// the waiting thread and end it well before ctest's own limit.
#include <gtest/gtest.h>

#include <future>

TEST(WatchdogTest, HangingCaseIsReportedWithWhereItWaits) {
  std::promise<int> never;
  never.get_future().get();
}
