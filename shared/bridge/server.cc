#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

#include "shared/bridge/bridge.h"
#include "shared/bridge/tlspump.h"

namespace kelpa::bridge {

namespace {

constexpr std::chrono::seconds kDrainLimit{5};

// The RPC layer's protocol name: a client that offers ALPN must offer h2.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct Server::Handshaking {
  TlsPump* pump;
  std::chrono::steady_clock::time_point deadline;
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)), threads_(std::make_shared<ThreadCount>()) {}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  if (!opts.tls.ctx || !opts.tls.server) return Status(Code::kInvalidArgument, "bridge: server needs server TLS settings");
  SSL_CTX_set_alpn_select_cb(opts.tls.ctx.get(), SelectH2, nullptr);
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  grpc::ServerBuilder b;
  for (grpc::Service* svc : s->opts_.services) b.RegisterService(svc);
  b.SetMaxReceiveMessageSize(kMaxMessage);
  b.SetMaxSendMessageSize(kMaxMessage);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(s->opts_.keepalive_time.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(s->opts_.keepalive_timeout.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
                       static_cast<int>(s->opts_.keepalive_time.count()));
  // Our clients ping while idle; never count that against them.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  s->grpc_ = b.BuildAndStart();
  if (!s->grpc_) return Status(Code::kInternal, "bridge: the gRPC server did not start");
  s->watchdog_ = std::thread(&Server::Watchdog, s.get());
  return s;
}

Server::~Server() { Shutdown(); }

Status Server::Serve(Listener& lis) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return Status::Ok();
    listeners_.insert(&lis);
  }
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto c = lis.Accept();
    if (c.ok()) {
      backoff = std::chrono::milliseconds(0);
      ServeConn(std::move(*c));
      continue;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (!stopping_ && c.status().code() == Code::kResourceExhausted) {
      backoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
                                                   std::chrono::seconds(1));
      cv_.wait_for(l, backoff, [&] { return stopping_; });
      continue;
    }
    listeners_.erase(&lis);
    return stopping_ ? Status::Ok() : c.status();
  }
}

void Server::ServeConn(ConnPtr conn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      threads_->Add();
      auto threads = threads_;
      std::thread([this, threads, c = std::move(conn)]() mutable {
        HandshakeAndServe(std::move(c));
        threads->Done();
      }).detach();
      return;
    }
  }
  (void)conn->Close();  // refused after Shutdown
}

void Server::HandshakeAndServe(ConnPtr conn) {
  auto made = TlsPump::New(std::move(conn), opts_.tls);
  if (!made.ok()) return;
  std::shared_ptr<TlsPump> pump = std::move(*made);
  Handshaking h{pump.get(), std::chrono::steady_clock::now() + opts_.handshake_timeout};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return pump->Stop();
    handshaking_.insert(&h);
    cv_.notify_all();
  }
  Status s = pump->Handshake();
  {
    std::lock_guard<std::mutex> l(mu_);
    handshaking_.erase(&h);
  }
  if (!s.ok()) return pump->Stop();
  if (opts_.on_handshake) opts_.on_handshake(pump->conn());
  auto fd = pump->OpenPlaintext();
  if (!fd.ok()) return pump->Stop();
  // Calls name their connection by gRPC's peer text for the descriptor;
  // record the caller's key under it before the first call can arrive.
  auto record = std::make_unique<tlsutil::PeerRecord>("fd:" + std::to_string(*fd), tlsutil::LeafEd25519Pub(pump->ssl()));
  uint64_t id = record->id();
  pump->Keep(std::move(record));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(*fd);
      return pump->Stop();
    }
    std::erase_if(pumps_, [](const std::weak_ptr<TlsPump>& w) { return w.expired(); });
    pumps_.push_back(pump);
    grpc::AddInsecureChannelFromFd(grpc_.get(), *fd);
  }
  pump->Run(threads_);
  // The connection is over: forget it before telling, so that a call still
  // running on it cannot be taken for a live one afterwards.
  pump->Keep(nullptr);
  if (opts_.conn_ended) opts_.conn_ended(id);
}

void Server::Watchdog() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (Handshaking* h : handshaking_) {
      if (h->deadline <= now)
        h->pump->Stop();  // its thread takes it out of the set
      else
        next = std::min(next, h->deadline);
    }
    if (next == std::chrono::steady_clock::time_point::max())
      cv_.wait(l);
    else
      cv_.wait_until(l, next);
  }
}

void Server::Shutdown(std::optional<std::chrono::system_clock::time_point> deadline) {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) {
      cv_.wait(l, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
    for (Listener* lis : listeners_) (void)lis->Close();  // Serve sees its Accept fail and returns
    for (Handshaking* h : handshaking_) h->pump->Stop();
    cv_.notify_all();
  }
  watchdog_.join();
  if (deadline)
    grpc_->Shutdown(*deadline);
  else
    grpc_->Shutdown();
  grpc_->Wait();
  // gRPC has closed its ends; each pump still delivers the last replies
  // and ends by itself. Cut off only those whose carrier will not take them.
  if (!threads_->WaitZeroFor(kDrainLimit)) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : pumps_)
      if (auto p = w.lock()) p->Stop();
  }
  threads_->WaitZero();
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace kelpa::bridge
