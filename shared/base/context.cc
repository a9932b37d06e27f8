/*
 * Contexts share one reference-counted State; Finish marks it done once, wakes waiters and runs
 * the callbacks it swapped out, outside the lock, so a callback may use the context again. A child
 * registers a callback on its parent that finishes the child. Deadlines sit in one process-wide
 * Timers map keyed by time and a sequence number and holding weak references, so a pending
 * deadline keeps no context alive and ~State removes its entry. Locks go State first, then Timers.
 */
#include "shared/base/context.h"

#include <thread>

namespace kelpa {

namespace {
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;
void Disarm(const TimerKey& key);
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::optional<TimerKey> timer;  // its entry in the deadline timers, under mu

  ~State() {
    if (timer) Disarm(*timer);
  }

  void Finish() {
    std::map<uint64_t, std::function<void()>> cbs;
    std::optional<TimerKey> armed;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      cbs.swap(callbacks);
      armed.swap(timer);
    }
    // The entry may already be gone when the timer thread called Finish; erasing a missing key
    // does nothing.
    if (armed) Disarm(*armed);
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
  }
};

namespace {

// One thread ends every context at its deadline. It runs only while a
// deadline is pending, so an idle process keeps no timer thread, and each
// new thread first joins the one before it. Never destroyed: contexts may
// end during static destruction.
class Timers {
 public:
  // Takes s->mu before mu_, never the other way round.
  TimerKey Arm(const std::shared_ptr<Context::State>& s, Context::Clock::time_point t) {
    std::lock_guard<std::mutex> l(mu_);
    // The sequence number keeps contexts with equal deadlines apart.
    TimerKey key{t, next_++};
    due_.emplace(key, s);
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // it has left its loop already
      running_ = true;
      thread_ = std::thread([this] { Run(); });
    } else if (due_.begin()->first == key) {
      cv_.notify_one();
    }
    return key;
  }

  void Disarm(const TimerKey& key) {
    std::lock_guard<std::mutex> l(mu_);
    // Waking the thread once the map empties lets it leave its loop and end.
    if (due_.erase(key) > 0 && due_.empty()) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!due_.empty()) {
      auto first = due_.begin();
      if (Context::Clock::now() < first->first.first) {
        // The loop looks again after waking, since the earliest entry may have changed.
        cv_.wait_until(l, first->first.first);
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      due_.erase(first);
      // mu_ is released because Finish and ~State both call Disarm, which takes it.
      l.unlock();
      if (auto s = w.lock()) s->Finish();  // may also drop the last reference
      l.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> due_;
  uint64_t next_ = 1;
  bool running_ = false;
  std::thread thread_;
};

Timers& TheTimers() {
  static auto* t = new Timers;
  return *t;
}

void Disarm(const TimerKey& key) { TheTimers().Disarm(key); }

void ArmDeadline(const std::shared_ptr<Context::State>& s, Context::Clock::time_point t) {
  // Arming under s->mu keeps an ended context unarmed and lets Finish see the stored key.
  std::lock_guard<std::mutex> l(s->mu);
  if (s->done) return;
  s->timer = TheTimers().Arm(s, t);
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> w = child;
  // The parent holds the child weakly; if the parent has ended already, the child ends at once.
  OnDone([w] {
    if (auto c = w.lock()) c->Finish();
  });
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
  // The earlier deadline wins: with a parent at 5s and t at 10s, Deadline() reports 5s, and the
  // parent ending at 5s finishes the child.
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  ArmDeadline(c.s_, t);
  return c;
}

void Context::Cancel() const { s_->Finish(); }

bool Context::Done() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->done;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

void Context::OnDone(std::function<void()> fn) const { (void)AddCallback(std::move(fn)); }

uint64_t Context::AddCallback(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Ids start at 1, so 0 marks a callback that ran at once; removing it erases nothing.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->callbacks.erase(id);
}


Status ContextError(const Context& ctx) {
  auto d = ctx.Deadline();
  // Only the clock is compared, so a context cancelled after its deadline passed reports the
  // deadline.
  if (d && Context::Clock::now() >= *d) return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  return Status(Code::kCanceled, "context canceled");
}

}  // namespace kelpa
