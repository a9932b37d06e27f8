// Unary calls whose answers may be large (lists, search results) take turns
// per account (see AnswerTurns), so a client that asks again and again and
// reads nothing holds a bounded share of the server's memory.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/rpc.h"

namespace kelpa::server {

// Cancels a call whose reply has not left by a deadline. The cancel runs on
// the pool and only while the call lasts: Over() (from OnDone) makes a later
// one do nothing.
class WriteDeadline {
 public:
  explicit WriteDeadline(grpc::CallbackServerContext* ctx) : live_(new Live{{}, ctx}) {}
  void Set(WorkerPool& pool, std::chrono::system_clock::time_point deadline);
  void Over();

 private:
  struct Live {
    // Recursive: a cancel under it may end the call, and OnDone take it, on
    // the same thread.
    std::recursive_mutex mu;
    grpc::CallbackServerContext* ctx;  // under mu; null once the call is done
  };
  std::shared_ptr<Live> live_;
  std::unique_ptr<grpc::Alarm> alarm_;
};

// One call in its account's turn; deletes itself when the call is done.
class TurnCall final : public grpc::ServerUnaryReactor {
 public:
  using Fn = std::function<Status(const std::string& uid)>;
  TurnCall(Env& env, grpc::CallbackServerContext* ctx, const google::protobuf::MessageLite* resp, Fn fn,
           Pacer* pacer = nullptr)
      : env_(env), ctx_(ctx), resp_(resp), fn_(std::move(fn)), pacer_(pacer), deadline_(ctx) {}
  // On the pool: the caller's session, its pace, then its turn.
  void Start();
  void OnCancel() override;
  void OnDone() override;

 private:
  void Queue();
  void Serve();
  void End(const Status& s);

  Env& env_;
  grpc::CallbackServerContext* ctx_;
  const google::protobuf::MessageLite* resp_;
  Fn fn_;
  Pacer* pacer_;
  std::mutex paced_mu_;  // guards paced_: a cancel ends the wait at once
  std::unique_ptr<grpc::Alarm> paced_;
  std::string uid_;
  std::atomic<bool> entered_{false};  // uid_ is set and the call in its account's line
  bool had_turn_ = false;  // written before the turn's work, read in OnDone
  size_t bytes_ = 0;
  WriteDeadline deadline_;
};

// As RunAuthed, for calls whose answer resp may be large; with a pacer,
// each account's calls also keep its pace.
template <class F>
grpc::ServerUnaryReactor* RunAuthedTurn(grpc::CallbackServerContext* ctx, Env& env,
                                        const google::protobuf::MessageLite* resp, F fn, Pacer* pacer = nullptr) {
  auto* call = new TurnCall(env, ctx, resp, std::move(fn), pacer);
  env.unary_in_flight++;
  env.pool.Post([call] { call->Start(); });
  return call;
}

}  // namespace kelpa::server
