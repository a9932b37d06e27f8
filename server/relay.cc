#include "server/relay.h"

#include <grpcpp/alarm.h>

#include "server/graph.h"
#include "server/random.h"
#include "server/signal.h"
#include "server/stream.h"

namespace kelpa::server {

namespace {

using ChunkBase = Stream<grpc::ServerBidiReactor<v1::RelayChunk, v1::RelayChunk>, v1::RelayChunk>;
class RelayEnd;

}  // namespace

// One relayed connection. Both ends run on its strand.
struct RelaySession {
  std::shared_ptr<Strand> strand = Strand::Make();
  std::string id = NewId();
  std::string target_device;
  std::string owner_user;
  std::shared_ptr<RelayEnd> consumer;
  std::shared_ptr<RelayEnd> owner;
  std::unique_ptr<grpc::Alarm> alarm;
  std::shared_ptr<void> room;  // in the target device's count until over
  std::shared_ptr<void> consumer_room;  // in the consumer account's count until over
  std::string payer;  // the consumer's account: the chunks in flight count on it
  bool joined = false;
  bool over = false;

  void Close(const grpc::Status& consumer_status);
};

namespace {

// One end of a relay session: what it reads goes to the other end; it reads
// its next chunk only when the other end has written the last one.
class RelayEnd final : public ChunkBase {
 public:
  RelayEnd(RelayService& svc, grpc::CallbackServerContext* ctx, std::shared_ptr<RelaySession> session, bool consumer)
      : ChunkBase(ctx, 2, session->strand), svc_(svc), session_(std::move(session)), consumer_(consumer) {}

  void OnReadDone(bool ok) override {
    Post([this, ok] { ReadDone(ok); });
  }

  // Called on the strand when the session is joined, and each time the
  // other end has written what this one read: reads the next chunk once the
  // paying account's chunks in the server's memory leave room.
  void StartPipe() {
    if (ending() || session_->over) return;
    std::weak_ptr<RelayEnd> weak = Self();
    bool room = svc_.RelayRoom(session_->payer, [weak] {
      if (auto self = weak.lock()) self->Post([self] { self->StartPipe(); });
    });
    if (room) StartRead(&in_);
  }

  void EndWith(const grpc::Status& s) { End(s); }

 private:
  std::shared_ptr<RelayEnd> Self() { return std::static_pointer_cast<RelayEnd>(shared()); }
  RelayEnd* Peer() const { return consumer_ ? session_->owner.get() : session_->consumer.get(); }

  void Begin() override {
    auto self = Self();
    if (consumer_) session_->consumer = self;
    svc_.env().pool.Post([self] {
      Status s = self->Check();
      self->Post([self, s] {
        auto go = [self, s] { self->consumer_ ? self->DialTarget(s) : self->Join(s); };
        if (!s.ok() || self->ending()) {
          go();
          return;
        }
        self->BindSession(self->svc_.env(), self->uid_, go);
      });
    });
  }

  // On the pool: who calls, and may a consumer reach the target device?
  Status Check() {
    auto uid = Authenticate(svc_.env().store, ctx());
    if (!uid.ok()) return uid.status();
    uid_ = *uid;
    if (!consumer_) return Status::Ok();
    const std::string& target = session_->target_device;
    if (target.empty()) return Invalid("x-relay-target is missing");
    auto owner = svc_.env().store.Read([&](Conn& c) -> Result<std::string> {
      auto o = DeviceOwner(c, target);
      if (!o.ok()) return o.status();
      if (!o->has_value()) return NotFound("device not found");
      auto may = MayUseDevice(c, uid_, target);
      if (!may.ok()) return may.status();
      if (!*may) return Denied("no access to a share of this device");
      return **o;
    });
    if (!owner.ok()) return owner.status();
    session_->owner_user = *owner;  // read on the strand only after this task
    return Status::Ok();
  }

  // On the strand: announce the session to the target's Listen stream.
  void DialTarget(const Status& checked) {
    if (ending()) return;
    if (!checked.ok()) {
      End(ToGrpc(checked));
      return;
    }
    auto listener = svc_.env().relay.Latest(session_->target_device);
    if (!listener) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "device is not listening for relayed connections"));
      return;
    }
    // Each session may hold a chunk each way in the server's memory.
    session_->payer = uid_;
    session_->consumer_room = svc_.TakeRoom("user " + uid_, RelayService::kMaxPerUser);
    if (!session_->consumer_room) {
      End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many relayed connections from this account"));
      return;
    }
    svc_.AddPending(session_);
    std::weak_ptr<RelaySession> weak = session_;
    session_->alarm = std::make_unique<grpc::Alarm>();
    session_->alarm->Set(std::chrono::system_clock::now() + svc_.accept_timeout(), [weak](bool fired) {
      auto s = weak.lock();
      if (!s || !fired) return;
      s->strand->Post([s] {
        if (s->joined || s->over) return;
        s->Close(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "device did not accept the relayed connection"));
      });
    });
    listener->Dial(session_->id, uid_);
  }

  // On the strand: the owner's Accept takes its session.
  void Join(const Status& checked) {
    if (ending()) return;
    if (!checked.ok()) {
      End(ToGrpc(checked));
      return;
    }
    RelaySession& s = *session_;
    if (uid_ != s.owner_user || s.over || s.joined || !svc_.TakePending(&s)) {
      End(grpc::Status(grpc::StatusCode::NOT_FOUND, "relay session not found"));
      return;
    }
    // Each joined session holds this Accept stream on the device's own
    // connection to the server.
    s.room = svc_.TakeRoom(s.target_device, RelayService::kMaxPerDevice);
    if (!s.room) {
      grpc::Status full(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many relayed connections to this device");
      End(full);
      s.Close(full);
      return;
    }
    s.joined = true;
    s.owner = Self();
    if (s.alarm) s.alarm->Cancel();
    s.consumer->StartPipe();
    StartPipe();
  }

  void ReadDone(bool ok) {
    if (ending() || session_->over) return;
    if (!ok) {
      session_->Close(grpc::Status::OK);
      return;
    }
    if (in_.data().size() > RelayService::kMaxChunk) {
      // The sender learns why; the other end just ends.
      End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "relay chunk larger than 1 MiB"));
      session_->Close(grpc::Status::OK);
      return;
    }
    RelayEnd* peer = Peer();
    if (!peer || !peer->Forward(std::move(in_))) session_->Close(grpc::Status::OK);
  }

  bool Forward(v1::RelayChunk chunk) {
    size_t n = chunk.data().size();
    if (!Send(std::move(chunk))) return false;
    held_ += n;
    svc_.HoldRelayBytes(session_->payer, n);
    return true;
  }

  // The bytes this end was given to write are out of the server's memory.
  void ReleaseHeld() {
    if (held_ == 0) return;
    svc_.ReleaseRelayBytes(session_->payer, held_);
    held_ = 0;
  }

  // Our write is done: the other end may read its next chunk.
  void Drained() override {
    ReleaseHeld();
    RelayEnd* peer = Peer();
    if (peer) peer->StartPipe();
  }

  // Whether this end belongs to the session (a refused Accept does not).
  bool Member() const { return (consumer_ ? session_->consumer.get() : session_->owner.get()) == this; }

  void SessionEnded() override {
    if (!Member()) {
      ChunkBase::SessionEnded();
      return;
    }
    session_->Close(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "session ended"));
  }

  void Cancelled() override {
    if (!Member()) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    session_->Close(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  void Cleanup() override {
    RelaySession& s = *session_;
    ReleaseHeld();
    if (!Member()) return;
    if (consumer_) {
      if (!s.joined) svc_.TakePending(&s);
      if (s.alarm) s.alarm->Cancel();
    }
    // The other end must not reach this one any more.
    s.Close(grpc::Status::OK);
    (consumer_ ? s.consumer : s.owner).reset();
  }

  RelayService& svc_;
  std::shared_ptr<RelaySession> session_;
  bool consumer_;
  std::string uid_;
  v1::RelayChunk in_;
  size_t held_ = 0;  // bytes given to this end to write, in the payer's count
};

class ListenStream final : public Stream<grpc::ServerWriteReactor<v1::RelayDial>, v1::RelayDial>, public DialSink {
 public:
  ListenStream(Env& env, grpc::CallbackServerContext* ctx, std::string device)
      : Stream(ctx, 256), env_(env), device_(std::move(device)) {}

  void Dial(const std::string& session_id, const std::string& consumer_user) override {
    auto self = Self();
    Post([self, session_id, consumer_user] {
      v1::RelayDial d;
      d.set_session_id(session_id);
      d.set_consumer_user_id(consumer_user);
      self->Send(std::move(d));
    });
  }

 private:
  std::shared_ptr<ListenStream> Self() { return std::static_pointer_cast<ListenStream>(shared()); }

  void Begin() override {
    auto self = Self();
    CheckThen(
        env_.pool, [self] { return AuthenticateDevice(self->env_.store, self->ctx(), self->device_); },
        [self](const std::string& uid) {
          self->BindSession(self->env_, uid, [self, uid] {
            self->FileUnder(self->env_.stream_caps.listen_per_device, self->device_);
            self->FileUnder(self->env_.stream_caps.listen_per_user, uid);
            self->env_.relay.Add(self->device_, self);
            self->registered_ = true;
            // Headers tell the device that dials reach it from now on.
            self->StartSendInitialMetadata();
          });
        });
  }

  void Cleanup() override {
    if (registered_) env_.relay.Remove(device_, this);
  }

  Env& env_;
  std::string device_;
  bool registered_ = false;
};

}  // namespace

void RelaySession::Close(const grpc::Status& consumer_status) {
  if (over) return;
  over = true;
  room.reset();
  consumer_room.reset();
  if (consumer) consumer->EndWith(joined ? grpc::Status::OK : consumer_status);
  if (owner) owner->EndWith(grpc::Status::OK);
}

std::shared_ptr<void> RelayService::TakeRoom(const std::string& device, int max) {
  std::lock_guard<std::mutex> l(mu_);
  int& n = per_device_[device];
  if (n >= max) return nullptr;
  n++;
  // A plain pointer back: every session ends with its calls, and the pool
  // has run their last tasks, before the service goes.
  struct Room {
    RelayService* svc;
    std::string device;
    ~Room() {
      std::lock_guard<std::mutex> l(svc->mu_);
      if (--svc->per_device_[device] == 0) svc->per_device_.erase(device);
    }
  };
  return std::shared_ptr<Room>(new Room{this, device});
}

void RelayService::HoldRelayBytes(const std::string& payer, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  held_[payer].bytes += n;
}

void RelayService::ReleaseRelayBytes(const std::string& payer, size_t n) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = held_.find(payer);
    if (it == held_.end()) return;
    Held& h = it->second;
    h.bytes -= std::min(h.bytes, n);
    if (h.bytes < kMaxHeldPerUser) wake.swap(h.parked);
    if (h.bytes == 0 && h.parked.empty()) held_.erase(it);
  }
  for (auto& w : wake) w();
}

bool RelayService::RelayRoom(const std::string& payer, std::function<void()> wake) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = held_.find(payer);
  if (it == held_.end() || it->second.bytes < kMaxHeldPerUser) return true;
  it->second.parked.push_back(std::move(wake));
  return false;
}

void RelayService::AddPending(const std::shared_ptr<RelaySession>& s) {
  std::lock_guard<std::mutex> l(mu_);
  pending_[s->id] = s;
}

std::shared_ptr<RelaySession> RelayService::FindPending(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

bool RelayService::TakePending(const RelaySession* s) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(s->id);
  if (it == pending_.end() || it->second.get() != s) return false;
  pending_.erase(it);
  return true;
}

grpc::ServerWriteReactor<v1::RelayDial>* RelayService::Listen(grpc::CallbackServerContext* ctx,
                                                              const v1::RelayListenRequest* req) {
  return ListenStream::Launch<ListenStream>(env_, ctx, req->device_id());
}

grpc::ServerBidiReactor<v1::RelayChunk, v1::RelayChunk>* RelayService::Connect(grpc::CallbackServerContext* ctx) {
  auto session = std::make_shared<RelaySession>();
  session->target_device = Metadata(ctx, "x-relay-target");
  return RelayEnd::Launch<RelayEnd>(*this, ctx, session, true);
}

grpc::ServerBidiReactor<v1::RelayChunk, v1::RelayChunk>* RelayService::Accept(grpc::CallbackServerContext* ctx) {
  auto session = FindPending(Metadata(ctx, "x-relay-session"));
  if (!session) {
    // A session of its own that can only refuse.
    session = std::make_shared<RelaySession>();
    session->over = true;
  }
  return RelayEnd::Launch<RelayEnd>(*this, ctx, session, false);
}

}  // namespace kelpa::server
