/*
 * A unary call is authenticated, optionally paced, then given its account's turn before the
 * handler runs, all on the worker pool; the reactor deletes itself in OnDone. After the answer is
 * made, WriteDeadline arms an alarm that cancels the call if its reply has not left by then,
 * holding only a weak pointer so a late alarm finds nothing. A call that had its turn reports its
 * answer's size through Made and again through Left when done.
 */
#include "server/answer.h"

namespace kelpa::server {

void WriteDeadline::Set(WorkerPool& pool, std::chrono::system_clock::time_point deadline) {
  std::weak_ptr<Live> weak = live_;
  alarm_ = std::make_unique<grpc::Alarm>();
  alarm_->Set(deadline, [weak, pool = &pool](bool fired) {
    if (!fired) return;
    // The alarm callback only posts; the cancel itself runs on the pool, under the same mutex that
    // Over takes.
    pool->Post([weak] {
      auto l = weak.lock();
      if (!l) return;
      std::lock_guard<std::recursive_mutex> g(l->mu);
      if (l->ctx) l->ctx->TryCancel();
    });
  });
}

void WriteDeadline::Over() {
  std::lock_guard<std::recursive_mutex> l(live_->mu);
  // Clearing ctx under the mutex makes a cancel already waiting on the pool do nothing.
  live_->ctx = nullptr;
}

void TurnCall::Start() {
  auto uid = Authenticate(env_.store, ctx_);
  if (!uid.ok()) {
    End(uid.status());
    return;
  }
  env_.peers.MarkAuthed(*ctx_);
  uid_ = *uid;
  if (pacer_) {
    auto [wait, ok] = pacer_->Reserve(uid_);
    Status refused(Code::kResourceExhausted, pacer_->refusal());
    // For example, a wait of two seconds sets the alarm two seconds ahead; when it fires, ok
    // decides between queuing and refusing.
    if (wait > Pacer::Clock::duration::zero()) {
      auto at = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
      std::lock_guard<std::mutex> l(paced_mu_);
      paced_ = std::make_unique<grpc::Alarm>();
      paced_->Set(at, [this, ok, refused](bool fired) {
        env_.pool.Post([this, ok, fired, refused] {
          if (!fired) {
            End(Status(Code::kCanceled, "cancelled"));
          } else {
            ok ? Queue() : End(refused);
          }
        });
      });
      return;
    }
    if (!ok) {
      End(refused);
      return;
    }
  }
  Queue();
}

void TurnCall::Queue() {
  entered_ = true;
  switch (env_.answers.Enter(uid_, this, [this] { env_.pool.Post([this] { Serve(); }); })) {
    case AnswerTurns::kNow: Serve(); return;
    case AnswerTurns::kQueued: return;
    case AnswerTurns::kRefused:
      End(Status(Code::kResourceExhausted, "too many answers not yet read; try again later"));
      return;
  }
}

void TurnCall::Serve() {
  had_turn_ = true;
  // A caller that has gone (often the reason the turn came) gets nothing made.
  Status s = ctx_->IsCancelled() ? Status(Code::kCanceled, "cancelled") : fn_(uid_);
  bytes_ = s.ok() ? resp_->ByteSizeLong() : 0;
  env_.answers.Made(uid_, bytes_);
  // Set before the reply goes: once it has, the call may be over.
  deadline_.Set(env_.pool, std::chrono::system_clock::now() + env_.answers.write_deadline);
  End(s);
}

void TurnCall::End(const Status& s) {
  Env& env = env_;
  // env_ is taken as a reference first because Finish may lead to OnDone deleting this.
  Finish(ToGrpc(s));
  env.unary_in_flight--;
}

void TurnCall::OnCancel() {
  {
    std::lock_guard<std::mutex> l(paced_mu_);
    if (paced_) paced_->Cancel();  // its task ends the call
  }
  // One cancelled before it entered the line leaves when its turn comes.
  if (entered_ && env_.answers.Leave(uid_, this)) End(Status(Code::kCanceled, "cancelled"));
}

void TurnCall::OnDone() {
  deadline_.Over();
  if (had_turn_) env_.answers.Left(uid_, bytes_);
  delete this;
}

}  // namespace kelpa::server
