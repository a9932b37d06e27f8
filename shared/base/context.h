// Cancellation contexts: a task checks Done() or waits on it; whoever started
// the task cancels it. Children end with their parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/base/status.h"

namespace kelpa {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  static Context Background();
  // A child that ends with this one, or when cancelled itself.
  Context WithCancel() const;
  // A child that also ends at the deadline.
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  void Cancel() const;
  bool Done() const;
  // Waits until the context ends or d passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;
  // The deadline, if one was set here or by an ancestor.
  std::optional<Clock::time_point> Deadline() const;
  // Runs fn once when the context ends (at once if it has ended). The
  // callback must not block for long; it runs on the cancelling thread.
  void OnDone(std::function<void()> fn) const;
  // Like OnDone, but the callback can be removed again; 0 when it already ran.
  uint64_t AddCallback(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;  // opaque

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Why an ended context ended: "context deadline exceeded" once its deadline
// has passed, else "context canceled".
Status ContextError(const Context& ctx);

}  // namespace kelpa
