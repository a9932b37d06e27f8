#include "desktop/internal/connect/connect.h"

#include <grpcpp/support/client_interceptor.h>

#include <thread>

#include "desktop/internal/mount/host.h"
#include "desktop/internal/mount/remotefs.h"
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

std::string Text(const Status& s) { return s.ok() ? "<nil>" : s.message(); }

// The mount follows each new ticket: its token, and whether the grant is
// still read-only.
void refreshTicket(const Context& ctx, std::shared_ptr<control::Client> ctrl, const std::string& device_id,
                   const std::string& share_id, std::shared_ptr<tokenHolder> holder,
                   std::shared_ptr<mount::RemoteFS> fs, std::chrono::milliseconds every) {
  while (!ctx.WaitFor(every)) {
    v1::RequestAccessRequest req;
    req.set_share_id(share_id);
    req.set_consumer_device_id(device_id);
    v1::AccessTicket t;
    grpc::ClientContext cctx;
    control::SetDeadline(cctx);
    ScopedCancel cancel(ctx, &cctx);
    if (!ctrl->Share->RequestAccess(&cctx, req, &t).ok() || t.token().empty()) continue;
    holder->set(t.token());
    fs->SetReadOnly(t.perm() == "ro");
  }
}

}  // namespace

Result<StopFunc> MountShare(const Context& ctx, std::shared_ptr<control::Client> ctrl, const std::string& device_id,
                            const std::string& share_id, const std::string& mountpoint,
                            const tlsutil::Certificate& cert, const std::vector<std::string>& extra_opts,
                            std::shared_ptr<Puncher> puncher, Timings timings) {
  v1::RequestAccessRequest req;
  req.set_share_id(share_id);
  req.set_consumer_device_id(device_id);
  v1::AccessTicket ticket;
  {
    grpc::ClientContext cctx;
    control::SetDeadline(cctx);
    ScopedCancel cancel(ctx, &cctx);
    grpc::Status s = ctrl->Share->RequestAccess(&cctx, req, &ticket);
    if (!s.ok()) return RpcError(s).Wrap("request access");
  }
  if (ticket.owner_addrs().empty()) return Status(Code::kUnavailable, "owner device is offline or has not announced an address");

  Owner o{std::make_shared<tokenHolder>(ticket.token()), ticket.owner_pubkey(), &cert, timings.proof};
  Status direct_err, punch_err, relay_err;
  auto conn = dialOwner(ctx, ticket, o);
  if (!conn.ok()) {
    direct_err = conn.status();
    if (puncher) {
      conn = dialOwnerPunch(ctx, *puncher, ticket, o);
      if (!conn.ok()) punch_err = conn.status();
    }
  }
  if (!conn.ok()) {
    conn = dialOwnerRelay(ctx, *ctrl, ticket, o);
    if (!conn.ok()) {
      relay_err = conn.status();
      return Status(Code::kUnavailable, "connect to owner: direct failed (" + Text(direct_err) + "); punch failed (" +
                                            Text(punch_err) + "); relay failed (" + Text(relay_err) + ")");
    }
  }
  std::shared_ptr<bridge::ClientConn> owner = std::move(*conn);
  auto fs = mount::NewRemoteFS(owner->Channel(), share_id);
  fs->SetReadOnly(ticket.perm() == "ro");
  std::shared_ptr<mount::Mounter> m = mount::New(fs);
  Status started = m->Start(mountpoint, extra_opts);
  if (!started.ok()) {
    owner->Close();
    return started.Wrap("mount");
  }
  auto refresher = std::make_shared<Refresher>();
  refresher->t =
      std::thread(refreshTicket, refresher->ctx, ctrl, device_id, share_id, o.holder, fs, timings.refresh);
  return StopFunc([refresher, m, owner] {
    refresher->Stop();
    m->Stop();
    // The host task ends soon after the unmount; it holds the connection's
    // file system, so it goes before the connection does.
    (void)m->Wait(std::chrono::seconds(5));
    owner->Close();
  });
}

}  // namespace kelpa::connect
