#include "desktop/internal/connect/connect.h"

#include <grpcpp/support/client_interceptor.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/internal/mount/host.h"
#include "desktop/internal/mount/listing.h"
#include "desktop/internal/mount/remotefs.h"
#include "platform/logger/logger.h"
#include "shared/bridge/bridge.h"
#include "shared/relayconn/relayconn.h"
#include "shared/rpcerr/rpcerr.h"
#include "shared/tcpconn/tcpconn.h"

namespace kelpa::connect {

namespace {

using ConnHandle = std::unique_ptr<bridge::ClientConn>;

// Adds the mount's current token to every call to the owner.
class TokenInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit TokenInterceptor(std::shared_ptr<tokenHolder> h) : h_(std::move(h)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA))
      m->GetSendInitialMetadata()->insert({"x-access-token", h_->get()});
    m->Proceed();
  }

 private:
  std::shared_ptr<tokenHolder> h_;
};

class TokenFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenFactory(std::shared_ptr<tokenHolder> h) : h_(std::move(h)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new TokenInterceptor(h_);
  }

 private:
  std::shared_ptr<tokenHolder> h_;
};

struct Owner {
  std::shared_ptr<tokenHolder> holder;
  std::string pub;
  const tlsutil::Certificate* cert;
  std::chrono::milliseconds proof;
};

// TLS over the carrier, then the ListShares proof. A failed proof closes
// the connection.
Result<ConnHandle> ProveOver(const Context& ctx, ConnPtr carrier, const Owner& o) {
  auto tls = tlsutil::ClientConfig(*o.cert, o.pub);
  if (!tls.ok()) return tls.status();
  bridge::ClientOptions opts;
  opts.interceptors.push_back(std::make_unique<TokenFactory>(o.holder));
  // The largest reply a mount takes is a listing at its bound.
  opts.max_receive = static_cast<int>(mount::kMaxListingBytes) + (1 << 20);
  auto cc = bridge::Connect(ctx, std::move(carrier), *tls, std::move(opts));
  if (!cc.ok()) return cc.status();
  auto stub = v1::FileSystem::NewStub((*cc)->Channel());
  // The proof shares the attempt's deadline: dialling, handshake and proof
  // together never take longer than the one bound.
  auto left = o.proof;
  if (auto d = ctx.Deadline())
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::max(left, std::chrono::milliseconds(0)));
  v1::ListSharesResponse out;
  grpc::Status s = stub->ListShares(&call, v1::ListSharesRequest(), &out);
  if (!s.ok()) {
    (*cc)->Close();
    return RpcError(s);
  }
  return std::move(*cc);
}

Result<ConnHandle> dialOwner(const Context& parent, const v1::AccessTicket& t, const Owner& o) {
  Status last;
  for (const auto& addr : t.owner_addrs()) {
    Context ctx = parent.WithTimeout(o.proof);
    auto conn = tcpconn::Dial(ctx, addr);
    Result<ConnHandle> cc = conn.ok() ? ProveOver(ctx, std::move(*conn), o) : Result<ConnHandle>(conn.status());
    if (cc.ok()) return cc;
    last = cc.status();
  }
  return last.Wrap("could not reach owner at any address");
}

Result<ConnHandle> dialOwnerPunch(const Context& parent, Puncher& p, const v1::AccessTicket& t, const Owner& o) {
  // One deadline for the whole attempt: punching, handshake and proof.
  Context ctx = parent.WithTimeout(o.proof);
  auto conn = p.PunchConn(ctx, t.owner_device_id());
  if (!conn.ok()) return conn.status();
  return ProveOver(ctx, std::move(*conn), o);
}

Result<ConnHandle> dialOwnerRelay(const Context& parent, control::Client& ctrl, const v1::AccessTicket& t,
                                  const Owner& o) {
  auto cctx = std::make_unique<grpc::ClientContext>();
  cctx->AddMetadata("x-relay-target", t.owner_device_id());
  grpc::ClientContext* raw = cctx.get();
  auto stream = ctrl.Relay->Connect(raw);
  if (!stream) return Status(Code::kUnavailable, "relay: cannot open stream");
  ConnPtr conn = relayconn::New(relayconn::FromClientStream(std::move(cctx), std::move(stream)),
                                [raw] { raw->TryCancel(); });
  Context ctx = parent.WithTimeout(o.proof);
  return ProveOver(ctx, std::move(conn), o);
}

std::string Text(const Status& s) { return s.ok() ? "<nil>" : s.message(); }

Result<v1::AccessTicket> requestAccess(const Context& ctx, control::Client& ctrl, const std::string& device_id,
                                       const std::string& share_id) {
  v1::RequestAccessRequest req;
  req.set_share_id(share_id);
  req.set_consumer_device_id(device_id);
  v1::AccessTicket ticket;
  grpc::ClientContext cctx;
  control::SetDeadline(cctx);
  ScopedCancel cancel(ctx, &cctx);
  grpc::Status s = ctrl.Share->RequestAccess(&cctx, req, &ticket);
  if (!s.ok()) return RpcError(s).Wrap("request access");
  return ticket;
}

// The paths to the owner, strictly one after another: each announced
// address, then punching, then the relay.
Result<ConnHandle> reach(const Context& ctx, control::Client& ctrl, Puncher* puncher, const v1::AccessTicket& ticket,
                         const Owner& o) {
  Status direct_err, punch_err;
  auto conn = dialOwner(ctx, ticket, o);
  if (conn.ok()) return conn;
  direct_err = conn.status();
  if (puncher) {
    conn = dialOwnerPunch(ctx, *puncher, ticket, o);
    if (conn.ok()) return conn;
    punch_err = conn.status();
  }
  conn = dialOwnerRelay(ctx, ctrl, ticket, o);
  if (conn.ok()) return conn;
  return Status(Code::kUnavailable, "connect to owner: direct failed (" + Text(direct_err) + "); punch failed (" +
                                        Text(punch_err) + "); relay failed (" + conn.status().message() + ")");
}

// What a mount keeps of how it reached its owner, so that it can do so
// again when its connection ends: a fresh ticket, the paths in their
// usual order, and the new connection handed to the file system. Pauses
// between attempts grow to a few seconds; the calls waiting meanwhile
// wait no longer than their deadlines. A refused ticket (the grant
// revoked, the share gone) ends it: from then on calls fail at once.
class Session {
 public:
  Session(std::shared_ptr<control::Client> ctrl, std::string device_id, std::string share_id,
          std::shared_ptr<Puncher> puncher, Owner o, std::shared_ptr<mount::RemoteFS> fs, ConnHandle conn)
      : ctrl_(std::move(ctrl)), device_id_(std::move(device_id)), share_id_(std::move(share_id)),
        puncher_(std::move(puncher)), cert_(*o.cert), o_(std::move(o)), fs_(std::move(fs)), conn_(std::move(conn)) {
    o_.cert = &cert_;  // the caller's may be gone by the time the mount reconnects
  }
  ~Session() { Stop(); }

  void Start(const std::shared_ptr<Session>& self) {
    std::weak_ptr<Session> weak = self;
    fs_->OnLost([weak](uint64_t gen) {
      if (auto s = weak.lock()) s->Lost(gen);
    });
    thread_ = std::thread([this] { Run(); });
  }

  // Ends reconnecting, then the connection.
  void Stop() {
    ctx_.Cancel();
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    fs_->Abandon();
    ConnHandle conn;
    {
      std::lock_guard<std::mutex> l(mu_);
      conn = std::move(conn_);
    }
    if (conn) conn->Close();
  }

 private:
  void Lost(uint64_t gen) {
    std::lock_guard<std::mutex> l(mu_);
    if (gen != gen_ || stopping_) return;
    wanted_ = true;
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || wanted_; });
      if (stopping_) return;
      l.unlock();
      platform::Log("mount " + share_id_ + ": the connection to the owner has ended; reconnecting");
      bool ended = Reconnect();
      l.lock();
      wanted_ = false;
      if (ended) return;
    }
  }

  // Until it is done, stopped or refused; true when no more reconnecting
  // is to be done.
  bool Reconnect() {
    auto pause = std::chrono::milliseconds(250);
    Status last;
    for (int attempt = 1;; ++attempt) {
      if (ctx_.Done()) return true;
      auto ticket = requestAccess(ctx_, *ctrl_, device_id_, share_id_);
      if (!ticket.ok()) {
        Code c = ticket.status().code();
        if (c == Code::kPermissionDenied || c == Code::kNotFound || c == Code::kUnauthenticated) {
          platform::Log("mount " + share_id_ + ": not reconnecting: " + ticket.status().message());
          fs_->Abandon();
          return true;
        }
        last = ticket.status();
      } else if (ticket->owner_addrs().empty()) {
        last = Status(Code::kUnavailable, "owner device is offline or has not announced an address");
      } else {
        o_.holder->set(ticket->token());
        auto conn = reach(ctx_, *ctrl_, puncher_.get(), *ticket, o_);
        if (conn.ok()) {
          fs_->SetReadOnly(ticket->perm() == "ro");
          ConnHandle old;
          {
            std::lock_guard<std::mutex> l(mu_);
            if (stopping_) {
              (*conn)->Close();
              return true;
            }
            old = std::move(conn_);
            conn_ = std::move(*conn);
            gen_++;
            fs_->Attach(conn_->Channel());
          }
          if (old) old->Close();
          platform::Log("mount " + share_id_ + ": reconnected to the owner at " + conn_->RemoteAddr() + " (attempt " +
                        std::to_string(attempt) + ")");
          return false;
        }
        last = conn.status();
      }
      // The first failures and then every tenth, not each one.
      if (attempt <= 3 || attempt % 10 == 0)
        platform::Log("mount " + share_id_ + ": reconnecting (attempt " + std::to_string(attempt) +
                      "): " + last.message());
      if (ctx_.WaitFor(pause)) return true;
      pause = std::min(pause * 2, std::chrono::milliseconds(4000));
    }
  }

  const std::shared_ptr<control::Client> ctrl_;
  const std::string device_id_, share_id_;
  const std::shared_ptr<Puncher> puncher_;
  const tlsutil::Certificate cert_;
  Owner o_;
  const std::shared_ptr<mount::RemoteFS> fs_;
  Context ctx_ = Context::Background().WithCancel();
  std::mutex mu_;  // guards what is below; never held while dialling
  std::condition_variable cv_;
  ConnHandle conn_;
  uint64_t gen_ = 1;  // the file system's connection count for conn_
  bool wanted_ = false, stopping_ = false;
  std::thread thread_;
};

// The ticket refresher of one mount, stopped and joined by the mount's stop
// function (or when the last copy of it goes).
struct Refresher {
  Context ctx = Context::Background().WithCancel();
  std::thread t;
  void Stop() {
    ctx.Cancel();
    if (t.joinable()) t.join();
  }
  ~Refresher() { Stop(); }
};

// The mount follows each new ticket: its token, and whether the grant is
// still read-only.
void refreshTicket(const Context& ctx, std::shared_ptr<control::Client> ctrl, const std::string& device_id,
                   const std::string& share_id, std::shared_ptr<tokenHolder> holder,
                   std::shared_ptr<mount::RemoteFS> fs, std::chrono::milliseconds every) {
  while (!ctx.WaitFor(every)) {
    auto t = requestAccess(ctx, *ctrl, device_id, share_id);
    if (!t.ok() || t->token().empty()) continue;
    holder->set(t->token());
    fs->SetReadOnly(t->perm() == "ro");
  }
}

}  // namespace

Result<StopFunc> MountShare(const Context& ctx, std::shared_ptr<control::Client> ctrl, const std::string& device_id,
                            const std::string& share_id, const std::string& mountpoint,
                            const tlsutil::Certificate& cert, const std::vector<std::string>& extra_opts,
                            std::shared_ptr<Puncher> puncher, Timings timings,
                            std::function<bool()>* reconnecting) {
  auto ticket = requestAccess(ctx, *ctrl, device_id, share_id);
  if (!ticket.ok()) return ticket.status();
  if (ticket->owner_addrs().empty()) return Status(Code::kUnavailable, "owner device is offline or has not announced an address");

  Owner o{std::make_shared<tokenHolder>(ticket->token()), ticket->owner_pubkey(), &cert, timings.proof};
  auto conn = reach(ctx, *ctrl, puncher.get(), *ticket, o);
  if (!conn.ok()) return conn.status();
  auto fs = mount::NewRemoteFS((*conn)->Channel(), share_id);
  fs->SetReadOnly(ticket->perm() == "ro");
  auto session = std::make_shared<Session>(ctrl, device_id, share_id, puncher, o, fs, std::move(*conn));
  std::shared_ptr<mount::Mounter> m = mount::New(fs);
  Status started = m->Start(mountpoint, extra_opts);
  if (!started.ok()) {
    session->Stop();
    return started.Wrap("mount");
  }
  session->Start(session);
  if (reconnecting) *reconnecting = [fs] { return fs->Reconnecting(); };
  auto refresher = std::make_shared<Refresher>();
  refresher->t =
      std::thread(refreshTicket, refresher->ctx, ctrl, device_id, share_id, o.holder, fs, timings.refresh);
  return StopFunc([refresher, m, session] {
    refresher->Stop();
    // The writes still queued go out first, over a new connection if need
    // be; the host task holds the file system, so it ends before the
    // connection does.
    m->Stop();
    (void)m->Wait(std::chrono::seconds(5));
    session->Stop();
  });
}

}  // namespace kelpa::connect
