// Common machinery of the server's streaming calls (callback API). Every
// reaction and every outside event runs on the stream's strand, so the state
// below needs no lock. Outgoing messages wait in a queue bounded by count and
// by bytes (a client that reads nothing holds at most that much) and are
// written one at a time. Finish is called once, never while a write is
// outstanding (ending with one in flight cancels the call first).
//
// Lifetime: the object owns itself until gRPC reports the call done; outside
// holders (registries, pool tasks) keep it alive with shared pointers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/rpc.h"
#include "server/strand.h"

namespace kelpa::server {

template <class Base, class Out>
class Stream : public Base, public SessionBound, public std::enable_shared_from_this<Stream<Base, Out>> {
 public:
  // Bytes of messages waiting behind the one being written; one message
  // is always let in, whatever its size.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  // Streams that work together (the two ends of a relay) share a strand.
  explicit Stream(grpc::CallbackServerContext* ctx, size_t max_queue = 1024, std::shared_ptr<Strand> strand = nullptr)
      : ctx_(ctx), max_queue_(max_queue), strand_(strand ? std::move(strand) : Strand::Make()) {}

  // Makes the stream, gives it ownership of itself and runs Begin on its
  // strand; returns the reactor for gRPC.
  template <class T, class... A>
  static T* Launch(A&&... args) {
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    p->self_ = p;
    Stream* base = p.get();
    p->Post([p, base] { base->Begin(); });
    return p.get();
  }

  void Post(std::function<void()> fn) { strand_->Post(std::move(fn)); }
  const std::shared_ptr<Strand>& strand() const { return strand_; }

  void OnWriteDone(bool ok) override {
    Post([this, ok] { WriteDone(ok); });
  }
  void OnCancel() override {
    Post([this] { Cancelled(); });
  }
  void EndSession() override {
    auto self = shared();
    Post([self] {
      if (!self->ending() && !self->done_) self->SessionEnded();
    });
  }
  void Evict(const std::string& why) override {
    auto self = shared();
    Post([self, why] {
      if (!self->done_) self->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, why));
    });
  }
  void OnDone() override {
    Post([this] {
      done_ = true;
      if (bound_) bound_->streams.Remove(bound_uid_, this);
      for (auto& [cap, key] : capped_) cap->Remove(key, this);
      Cleanup();
      self_.reset();  // may delete this
    });
  }

 protected:
  virtual void Begin() = 0;
  // The queue ran empty after a write.
  virtual void Drained() {}
  virtual void Cancelled() { End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
  // The session that opened the stream was ended (a password reset).
  virtual void SessionEnded() { End(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session ended")); }
  // The call is over: leave registries. Runs once, on the strand.
  virtual void Cleanup() {}

  // Queues a message; false when the stream is ending or the queue is full.
  bool Send(Out m) {
    size_t bytes = m.ByteSizeLong();
    if (ending_ || q_.size() >= max_queue_ || (!q_.empty() && queued_bytes_ + bytes > kMaxQueuedBytes)) return false;
    queued_bytes_ += bytes;
    q_.push_back(std::move(m));
    if (!writing_) WriteNext();
    return true;
  }

  // Ends the call with s (once). Queued messages are dropped.
  void End(grpc::Status s) {
    if (ending_) return;
    ending_ = true;
    q_.clear();
    queued_bytes_ = 0;
    if (writing_) {
      final_ = std::move(s);
      ctx_->TryCancel();
      return;
    }
    this->Finish(std::move(s));
  }

  // Runs check() -> Result<T> on the pool, then, on the strand, ends the
  // call with its error or hands the value to next.
  template <class Check, class Next>
  void CheckThen(WorkerPool& pool, Check check, Next next) {
    auto self = shared();
    pool.Post([self, check = std::move(check), next = std::move(next)]() mutable {
      auto r = check();
      self->Post([self, r = std::move(r), next = std::move(next)]() mutable {
        if (self->ending()) return;
        if (!r.ok()) {
          self->End(ToGrpc(r.status()));
          return;
        }
        next(*r);
      });
    });
  }

  // On the strand, after the caller was authenticated as uid: files the
  // stream under uid so that ending the user's sessions ends it, checks the
  // session once more (it may have ended before the stream was filed), and
  // then runs next() on the strand.
  template <class Next>
  void BindSession(Env& env, const std::string& uid, Next next) {
    bound_ = &env;
    bound_uid_ = uid;
    env.peers.MarkAuthed(*ctx_);
    env.streams.Add(uid, shared());
    auto self = shared();
    env.pool.Post([self, &env, next = std::move(next)]() mutable {
      auto again = Authenticate(env.store, self->ctx());
      self->Post([self, ok = again.ok() && *again == self->bound_uid_, next = std::move(next)]() mutable {
        if (self->ending()) return;
        if (!ok) {
          self->SessionEnded();
          return;
        }
        next();
      });
    });
  }

  // Files the stream under key in cap until the call is over; the oldest
  // beyond the cap end.
  void FileUnder(StreamCap& cap, const std::string& key) {
    capped_.emplace_back(&cap, key);
    cap.Add(key, shared());
  }

  bool ending() const { return ending_; }
  bool idle() const { return !writing_ && q_.empty(); }
  grpc::CallbackServerContext* ctx() const { return ctx_; }
  std::shared_ptr<Stream> shared() { return this->shared_from_this(); }

 private:
  void WriteNext() {
    cur_ = std::move(q_.front());
    q_.pop_front();
    queued_bytes_ -= cur_.ByteSizeLong();
    writing_ = true;
    this->StartWrite(&cur_);
  }

  void WriteDone(bool ok) {
    writing_ = false;
    if (ending_) {
      this->Finish(std::move(final_));
      return;
    }
    if (!ok) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "stream broken"));
      return;
    }
    if (!q_.empty()) {
      WriteNext();
      return;
    }
    Drained();
  }

  grpc::CallbackServerContext* ctx_;
  size_t max_queue_;
  std::shared_ptr<Strand> strand_;
  std::shared_ptr<Stream> self_;
  std::deque<Out> q_;
  size_t queued_bytes_ = 0;
  Out cur_;
  bool writing_ = false;
  bool ending_ = false;
  bool done_ = false;
  grpc::Status final_;
  std::vector<std::pair<StreamCap*, std::string>> capped_;
  Env* bound_ = nullptr;  // where the stream is filed under bound_uid_
  std::string bound_uid_;
};

}  // namespace kelpa::server
