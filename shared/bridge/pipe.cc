/*
 * Joins two Conn ends through one Shared block: each end writes into its own deque and reads the
 * other's, and Pipe() hands both ends a shared_ptr to that block. Every operation takes the single
 * mutex and waits on the single condition variable. Any change that could unblock a waiter (bytes
 * added or removed, a close, a new deadline) calls notify_all, and each waiter rechecks its own
 * condition in a loop. Deadlines belong to each end, one for reads and one for writes; a default
 * TimePoint means none.
 */
#include "shared/bridge/pipe.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace kelpa::bridge {

namespace {

using Clock = std::chrono::steady_clock;

Status ClosedPipe() { return Status(Code::kUnavailable, "io: read/write on closed pipe"); }
Status Timeout() { return Status(Code::kDeadlineExceeded, "i/o timeout"); }

// Both directions under one lock: a pipe is a test and plumbing tool, not
// a hot path of its own.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> buf[2];  // buf[i]: bytes written by end i
  bool closed[2] = {false, false};
  // Byte limit for each deque, at least 1 (see Pipe).
  size_t cap;
};

class PipeEnd : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int me) : s_(std::move(s)), me_(me) {}
  ~PipeEnd() override { (void)Close(); }  // nobody left to tell

  Result<size_t> Read(void* out, size_t len) override {
    std::unique_lock<std::mutex> l(s_->mu);
    std::deque<char>& in = s_->buf[1 - me_];
    for (;;) {
      // These checks run again on every wakeup, in this order. A closed own end fails even with
      // bytes waiting, a zero-length read succeeds without waiting, and buffered bytes win over
      // the peer's close, so the reader drains them before it sees EOF.
      if (s_->closed[me_]) return ClosedPipe();
      if (len == 0) return size_t{0};
      if (!in.empty()) break;
      if (s_->closed[1 - me_]) return Status::Eof();
      if (!WaitUntil(l, rdeadline_)) return Timeout();
    }
    size_t n = std::min(len, in.size());
    std::copy(in.begin(), in.begin() + static_cast<long>(n), static_cast<char*>(out));
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    // Frees room, so a writer blocked on a full buffer rechecks.
    s_->cv.notify_all();
    return n;
  }

  Result<size_t> Write(const void* data, size_t len) override {
    std::unique_lock<std::mutex> l(s_->mu);
    std::deque<char>& outq = s_->buf[me_];
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    // Copies in chunks no larger than the free room and waits between them; with cap 16, a
    // 1000-byte write goes through in many chunks as the reader drains. A close on either end
    // mid-write returns ClosedPipe, and chunks already queued stay readable. A zero-length write
    // returns 0 without any check.
    while (done < len) {
      if (s_->closed[me_] || s_->closed[1 - me_]) return ClosedPipe();
      if (outq.size() >= s_->cap) {
        if (!WaitUntil(l, wdeadline_)) return Timeout();
        continue;
      }
      size_t n = std::min(len - done, s_->cap - outq.size());
      outq.insert(outq.end(), p + done, p + done + n);
      done += n;
      s_->cv.notify_all();
    }
    return len;
  }

  Status Close() override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closed[me_] = true;
    s_->cv.notify_all();
    return Status::Ok();
  }

  std::string LocalAddr() const override { return "pipe"; }
  std::string RemoteAddr() const override { return "pipe"; }

  Status SetDeadline(TimePoint t) override {
    if (Status s = SetReadDeadline(t); !s.ok()) return s;
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(TimePoint t) override { return Set(&rdeadline_, t); }
  Status SetWriteDeadline(TimePoint t) override { return Set(&wdeadline_, t); }

 private:
  Status Set(TimePoint* field, TimePoint t) {
    std::lock_guard<std::mutex> l(s_->mu);
    *field = t;
    s_->cv.notify_all();  // a waiting operation looks at the new deadline
    return Status::Ok();
  }

  // Waits for any change; false when the deadline has passed.
  bool WaitUntil(std::unique_lock<std::mutex>& l, const TimePoint& deadline) {
    // A default TimePoint means no deadline: wait for the next notify with no time limit.
    if (deadline == TimePoint{}) {
      s_->cv.wait(l);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // Returns true even when the deadline ends the wait; the caller loops back here, and the check
    // above then reports the timeout.
    s_->cv.wait_until(l, deadline);
    return true;
  }

  std::shared_ptr<Shared> s_;
  int me_;
  TimePoint rdeadline_{}, wdeadline_{};
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(size_t buffer) {
  auto s = std::make_shared<Shared>();
  // With a cap of 0 every writer would wait forever, because a queue's size is never below 0; 1
  // lets bytes pass one at a time.
  s->cap = buffer == 0 ? 1 : buffer;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace kelpa::bridge
