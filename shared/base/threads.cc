/*
 * Lets an owner wait for detached threads by counting them in a mutex-guarded counter that wakes
 * its waiters when it falls to zero. SpawnCounted raises the count before the thread starts. The
 * thread lowers the count only after fn has returned and its captures have been destroyed.
 */
#include "shared/base/threads.h"

#include <system_error>
#include <thread>

namespace kelpa {

void ThreadCount::Add() {
  std::lock_guard<std::mutex> l(mu_);
  n_++;
}

void ThreadCount::Done() {
  std::lock_guard<std::mutex> l(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void ThreadCount::WaitZero() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return n_ == 0; });
}

bool ThreadCount::WaitZeroFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [&] { return n_ == 0; });
}

void SpawnCounted(const std::shared_ptr<ThreadCount>& t, std::function<void()> fn) {
  // Counting before the thread exists means a waiter can never see zero while this thread is still
  // being started.
  t->Add();
  try {
    // Detached, but counted: the owner waits on t rather than joining.
    std::thread([t, fn = std::move(fn)]() mutable {
      fn();
      // Destroying fn here, before Done, frees what it captured while the thread is still counted,
      // so a waiter that sees zero finds the captures gone.
      fn = nullptr;
      t->Done();
    }).detach();
  } catch (const std::system_error&) {
    // The thread constructor threw, so fn never runs; undoing Add keeps WaitZero from waiting
    // forever on a thread that does not exist.
    t->Done();
    throw;
  }
}

}  // namespace kelpa
