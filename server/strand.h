// Runs the tasks posted to it one at a time, in order, on the thread of
// whoever finds it idle. A stream's reactions and outside events all go
// through its strand, so its state needs no lock and gRPC calls made from a
// task may safely trigger further reactions (they are queued, not nested).
//
// Never post while holding a lock that a task of the strand may take: an
// idle strand runs the task at once, on the posting thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kelpa::server {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  static std::shared_ptr<Strand> Make() { return std::shared_ptr<Strand>(new Strand); }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(fn));
      if (running_) return;
      running_ = true;
    }
    auto keep = shared_from_this();  // a task may drop the last owner
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (q_.empty()) {
          running_ = false;
          return;
        }
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }

 private:
  Strand() = default;
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  bool running_ = false;
};

}  // namespace kelpa::server
