// What every service shares: the environment of the running server, status
// conversion, the caller's session, and running unary calls on the worker
// pool.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "server/caps.h"
#include "server/streamcap.h"
#include "server/db.h"
#include "server/peers.h"
#include "server/pool.h"
#include "server/registry.h"
#include "shared/base/status.h"
#include "shared/pb/kelpa.pb.h"

namespace kelpa::server {

class Sms;

// A device's open signalling stream.
class SignalSink {
 public:
  virtual ~SignalSink() = default;
  virtual void Deliver(kelpa::v1::SignalEnvelope env) = 0;
};
// A user's open message subscription.
class InboxSink {
 public:
  virtual ~InboxSink() = default;
  virtual void Wake() = 0;
};
// A device's open relay listening stream.
class DialSink {
 public:
  virtual ~DialSink() = default;
  virtual void Dial(const std::string& session_id, const std::string& consumer_user) = 0;
};

// A stream opened with a session: it ends when the session does.
class SessionBound {
 public:
  virtual ~SessionBound() = default;
  virtual void EndSession() = 0;
  // Ends the stream to make room for a newer one (RESOURCE_EXHAUSTED, why).
  virtual void Evict(const std::string& why) = 0;
};

struct Env {
  Store& store;
  WorkerPool& pool;
  // Password hashing (logins, registrations, resets) has threads of its
  // own, so a flood of logins cannot hold up every other call, and sources
  // take turns there.
  FairPool& hashing;
  Sms& sms;
  PeerAddrs& peers;               // source addresses of callers
  Registry<SignalSink> presence;  // by device id: a device is online while here
  Registry<InboxSink> inbox;      // by user id
  Registry<DialSink> relay;       // by device id
  Registry<SessionBound> streams; // by user id: every open stream
  StreamCaps stream_caps;         // streams per account and device
  AnswerTurns answers;            // large answers per account
  std::string fingerprint;        // of this server's certificate, as clients pin it
  std::atomic<int> unary_in_flight{0};
  Caps caps;
  std::unique_ptr<RowRate> rows;  // made with caps.rows_per_10min
};

grpc::Status ToGrpc(const Status& s);
Status Invalid(std::string msg);
Status NotFound(std::string msg);
Status Denied(std::string msg);

// The first value of an incoming metadata key ("" when absent).
std::string Metadata(const grpc::CallbackServerContext* ctx, std::string_view key);
// The user id of the session named by "authorization: Bearer TOKEN".
Result<std::string> Authenticate(Store& store, const grpc::CallbackServerContext* ctx);

// Runs fn() -> Status on the pool and finishes the call with it.
template <class F>
grpc::ServerUnaryReactor* RunUnaryOn(WorkerPool& pool, grpc::CallbackServerContext* ctx, Env& env, F fn) {
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  env.unary_in_flight++;
  pool.Post([r, &env, fn = std::move(fn)]() mutable {
    r->Finish(ToGrpc(fn()));
    env.unary_in_flight--;
  });
  return r;
}

template <class F>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* ctx, Env& env, F fn) {
  return RunUnaryOn(env.pool, ctx, env, std::move(fn));
}

// The answer to a call whose source has its share of the hashing queue.
Status HashingBusy();

// Runs check() -> Status on the store's pool and, only when it succeeds,
// then() -> Status on the hashing pool in the turn of the caller's source
// address: calls that their checks refuse (limits, codes) never wait behind
// password hashing. When the source has its share queued already, the call
// is refused and refused() runs (to take back what check counted).
template <class C, class T, class R>
grpc::ServerUnaryReactor* RunCheckedHashing(grpc::CallbackServerContext* ctx, Env& env, std::string source, C check,
                                            T then, R refused) {
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  env.unary_in_flight++;
  env.pool.Post([r, &env, source = std::move(source), check = std::move(check), then = std::move(then),
                 refused = std::move(refused)]() mutable {
    if (Status s = check(); !s.ok()) {
      r->Finish(ToGrpc(s));
      env.unary_in_flight--;
      return;
    }
    bool queued = env.hashing.Post(source, [r, &env, then = std::move(then)]() mutable {
      r->Finish(ToGrpc(then()));
      env.unary_in_flight--;
    });
    if (!queued) {
      refused();
      r->Finish(ToGrpc(HashingBusy()));
      env.unary_in_flight--;
    }
  });
  return r;
}

template <class C, class T>
grpc::ServerUnaryReactor* RunCheckedHashing(grpc::CallbackServerContext* ctx, Env& env, std::string source, C check,
                                            T then) {
  return RunCheckedHashing(ctx, env, std::move(source), std::move(check), std::move(then), [] {});
}

// As RunUnary, for callers with a valid session: fn(user_id) -> Status.
template <class F>
grpc::ServerUnaryReactor* RunAuthed(grpc::CallbackServerContext* ctx, Env& env, F fn) {
  grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
  env.unary_in_flight++;
  env.pool.Post([r, ctx, &env, fn = std::move(fn)]() mutable {
    Result<std::string> uid = Authenticate(env.store, ctx);
    if (uid.ok()) env.peers.MarkAuthed(*ctx);
    r->Finish(ToGrpc(uid.ok() ? fn(*uid) : uid.status()));
    env.unary_in_flight--;
  });
  return r;
}

}  // namespace kelpa::server
