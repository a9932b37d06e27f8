#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>

#include "shared/bridge/bridge.h"
#include "shared/bridge/tlspump.h"

namespace kelpa::bridge {

namespace {

// Lets the context's end stop a handshake that is still running, and
// nothing after it.
struct HandshakeGuard {
  std::mutex mu;
  TlsPump* pump;
};

}  // namespace

ClientConn::~ClientConn() {
  Close();
  // Stop ends both pump threads; they use the carrier, which may belong to
  // something the caller destroys next.
  threads_->WaitZero();
}

void ClientConn::Close() {
  if (pump_) pump_->Stop();
}

Result<std::unique_ptr<ClientConn>> Connect(const Context& ctx, ConnPtr conn, const tlsutil::Config& tls,
                                            ClientOptions opts) {
  if (!tls.ctx || tls.server) {
    (void)conn->Close();  // refused before use; the settings error is the news
    return Status(Code::kInvalidArgument, "bridge: connect needs client TLS settings");
  }
  std::string remote = conn->RemoteAddr();
  auto made = TlsPump::New(std::move(conn), tls);
  if (!made.ok()) return made.status();
  std::shared_ptr<TlsPump> pump = std::move(*made);

  auto guard = std::make_shared<HandshakeGuard>();
  guard->pump = pump.get();
  uint64_t hook = ctx.AddCallback([w = std::weak_ptr<HandshakeGuard>(guard)] {
    if (auto g = w.lock()) {
      std::lock_guard<std::mutex> l(g->mu);
      if (g->pump) g->pump->Stop();
    }
  });
  Status s = pump->Handshake();
  ctx.RemoveCallback(hook);
  {
    // The callback may be running right now; after this it does nothing.
    std::lock_guard<std::mutex> l(guard->mu);
    guard->pump = nullptr;
  }
  if (ctx.Done()) s = ContextError(ctx);
  if (!s.ok()) {
    pump->Stop();
    return s;
  }
  auto fd = pump->OpenPlaintext();
  if (!fd.ok()) {
    pump->Stop();
    return fd.status();
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(opts.max_receive);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(opts.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(opts.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, static_cast<int>(opts.keepalive_time.count()));
  std::string authority = opts.authority.empty() ? remote : opts.authority;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);

  std::unique_ptr<ClientConn> cc(new ClientConn);
  cc->remote_ = remote;
  cc->channel_ =
      grpc::experimental::CreateCustomInsecureChannelWithInterceptorsFromFd(authority, *fd, args, std::move(opts.interceptors));
  cc->pump_ = pump;
  pump->Start(cc->threads_);
  return cc;
}

}  // namespace kelpa::bridge
