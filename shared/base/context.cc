#include "shared/base/context.h"

#include <thread>

namespace kelpa {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;

  void Finish() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
  }
};

namespace {
// One timer thread per deadline context keeps the code simple; deadlines
// are rare (proofs, dials), not per call.
void ArmDeadline(const std::shared_ptr<Context::State>& s, Context::Clock::time_point t);
}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::weak_ptr<State> w = child;
  OnDone([w] {
    if (auto c = w.lock()) c->Finish();
  });
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context c = WithCancel();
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
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->callbacks.erase(id);
}

namespace {
void ArmDeadline(const std::shared_ptr<Context::State>& s, Context::Clock::time_point t) {
  std::weak_ptr<Context::State> w = s;
  std::thread([w, t] {
    for (;;) {
      auto s = w.lock();
      if (!s) return;
      std::unique_lock<std::mutex> l(s->mu);
      if (s->done) return;
      // Wake at least once a second so a dropped context frees its thread.
      auto until = std::min(t, Context::Clock::now() + std::chrono::seconds(1));
      s->cv.wait_until(l, until, [&] { return s->done; });
      if (s->done) return;
      if (Context::Clock::now() >= t) {
        l.unlock();
        s->Finish();
        return;
      }
    }
  }).detach();
}
}  // namespace

Status ContextError(const Context& ctx) {
  auto d = ctx.Deadline();
  if (d && Context::Clock::now() >= *d) return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  return Status(Code::kCanceled, "context canceled");
}

}  // namespace kelpa
