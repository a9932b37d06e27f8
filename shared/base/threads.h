// Threads that an owner can wait for: each one is counted from its start
// until it has returned and dropped what it captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kelpa {

class ThreadCount {
 public:
  void Add();
  void Done();
  void WaitZero();
  // False when threads are still running after d.
  bool WaitZeroFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs fn on a thread of its own that t counts until fn has returned and
// what it captured is gone. A thread that cannot be started is not counted
// and fn does not run.
void SpawnCounted(const std::shared_ptr<ThreadCount>& t, std::function<void()> fn);

}  // namespace kelpa
