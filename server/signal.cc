/*
 * Runs each device's Connect call as one SignalStream, a bidirectional gRPC reactor that reads
 * envelopes from its device and writes envelopes other streams hand it. Begin checks on the pool
 * that the caller owns the device named in "x-device-id", binds the session, then files the stream
 * with env_.presence and starts reading. Every envelope read is stamped with the sender's ids,
 * routed on env_.pool, and only afterwards is the next read started. Route reaches the target
 * through env_.presence.Latest and calls its Deliver. The offers_ window belongs to the service,
 * so all streams share it.
 */
#include "server/signal.h"

#include "server/graph.h"
#include "server/stream.h"

namespace kelpa::server {

namespace {

// 64 << 10 is 65536 bytes; a larger payload is dropped without any answer to the sender.
constexpr size_t kMaxPayload = 64 << 10;

class SignalStream final
    : public Stream<grpc::ServerBidiReactor<v1::SignalEnvelope, v1::SignalEnvelope>, v1::SignalEnvelope>,
      public SignalSink {
 public:
  // The device id is taken from metadata before anything is checked; Begin rejects it unless it
  // belongs to the caller.
  SignalStream(Env& env, WindowLimit& offers, grpc::CallbackServerContext* ctx)
      : Stream(ctx, 256), env_(env), offers_(offers), device_(Metadata(ctx, "x-device-id")) {}

  // Called from other streams' Route; capturing a shared pointer keeps this stream alive until the
  // posted Send has run.
  void Deliver(v1::SignalEnvelope env) override {
    auto self = Self();
    Post([self, env = std::move(env)]() mutable { self->Send(std::move(env)); });
  }

  // Handles the read result through Post, the same way Deliver handles sends.
  void OnReadDone(bool ok) override {
    Post([this, ok] { ReadDone(ok); });
  }

 private:
  std::shared_ptr<SignalStream> Self() { return std::static_pointer_cast<SignalStream>(shared()); }

  // Order matters: uid_, the per-device and per-user filings and the presence entry are all set
  // before the headers go out and before the first read, so no envelope is read or delivered to a
  // half-registered stream.
  void Begin() override {
    auto self = Self();
    CheckThen(
        env_.pool, [self] { return AuthenticateDevice(self->env_.store, self->ctx(), self->device_); },
        [self](const std::string& uid) {
          self->BindSession(self->env_, uid, [self, uid] {
            self->uid_ = uid;
            self->FileUnder(self->env_.stream_caps.signal_per_device, self->device_);
            self->FileUnder(self->env_.stream_caps.signal_per_user, uid);
            self->env_.presence.Add(self->device_, self);
            // Lets Cleanup remove a presence entry only for a stream that was actually added.
            self->registered_ = true;
            // Headers tell the device that it counts as online from now on.
            self->StartSendInitialMetadata();
            self->StartRead(&self->in_);
          });
        });
  }

  void ReadDone(bool ok) {
    if (ending()) return;
    // A failed read means the device closed its side or the stream broke; either way the call ends
    // with OK.
    if (!ok) {
      End(grpc::Status::OK);
      return;
    }
    v1::SignalEnvelope env = std::move(in_);
    // Overwriting both sender fields means a device cannot claim to be another device or user.
    env.set_from_device_id(device_);
    env.set_from_user_id(uid_);
    auto self = Self();
    // One envelope at a time keeps each sender's envelopes in order.
    env_.pool.Post([self, env = std::move(env)]() mutable {
      self->Route(std::move(env));
      self->Post([self] {
        if (!self->ending()) self->StartRead(&self->in_);
      });
    });
  }

  void Route(v1::SignalEnvelope env) {
    if (env.payload().size() > kMaxPayload) return;
    // The offer is charged to the sending user before the link and presence checks, so offers that
    // are later dropped still use up the allowance shared by all of that user's devices.
    if (env.kind() == "punch-offer" && !offers_.TryAdd(uid_)) return;
    auto allowed = env_.store.Read([&](Conn& c) -> Result<bool> {
      auto owner = DeviceOwner(c, env.to_device_id());
      if (!owner.ok()) return owner.status();
      if (!owner->has_value()) return false;
      return Linked(c, uid_, **owner);
    });
    // An unknown target device, a store error or unlinked users all drop the envelope silently; an
    // offline target does too.
    if (!allowed.ok() || !*allowed) return;
    if (auto target = env_.presence.Latest(env.to_device_id())) target->Deliver(std::move(env));
  }

  void Cleanup() override {
    // Passes this stream along with the device id, so presence is told which entry is being
    // removed.
    if (registered_) env_.presence.Remove(device_, this);
  }

  Env& env_;
  WindowLimit& offers_;
  std::string device_;
  std::string uid_;
  bool registered_ = false;
  v1::SignalEnvelope in_;
};

}  // namespace

Result<std::string> AuthenticateDevice(Store& store, const grpc::CallbackServerContext* ctx,
                                       const std::string& device_id) {
  auto uid = Authenticate(store, ctx);
  if (!uid.ok()) return uid;
  auto owner = store.Read([&](Conn& c) { return DeviceOwner(c, device_id); });
  if (!owner.ok()) return owner.status();
  // A device that does not exist and a device owned by someone else give the same denial.
  if (!owner->has_value() || **owner != *uid) return Denied("device not found");
  return uid;
}

grpc::ServerBidiReactor<v1::SignalEnvelope, v1::SignalEnvelope>* SignalService::Connect(
    grpc::CallbackServerContext* ctx) {
  // One stream per call; every stream gets the service's single offers_ limit.
  return SignalStream::Launch<SignalStream>(env_, offers_, ctx);
}

}  // namespace kelpa::server
