#include "server/server.h"

#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/logger/logger.h"

#include "server/auth.h"
#include "server/badrequest.h"
#include "server/certs.h"
#include "server/datadir.h"
#include "server/db.h"
#include "server/message.h"
#include "server/pool.h"
#include "server/random.h"
#include "server/relay.h"
#include "server/share.h"
#include "server/signal.h"
#include "server/sms.h"
#include "server/social.h"
#include "server/stun.h"
#include "server/tlsfront.h"

namespace kelpa::server {

namespace {
// Nothing a client sends is larger than an attachment and its name; a
// bigger message is refused before it is read whole.
constexpr int kMaxReceive = 20 << 20;
constexpr int kMaxSend = 64 << 20;
// How often freed memory goes back to the system: after a flood ends the
// allocator would otherwise keep its peak.
constexpr auto kTrimEvery = std::chrono::seconds(5);
}

struct Server::Parts {
  int lock_fd = -1;
  std::string fingerprint;
  std::unique_ptr<Store> store;
  std::unique_ptr<Sms> sms;
  PeerAddrs peers;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<FairPool> hashing;
  std::unique_ptr<Env> env;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<SocialService> social;
  std::unique_ptr<MessageService> message;
  std::unique_ptr<ShareService> share;
  std::unique_ptr<SignalService> signal;
  std::unique_ptr<RelayService> relay;
  std::unique_ptr<grpc::Server> grpc;
  std::unique_ptr<TlsFront> front;
  std::unique_ptr<StunServer> stun;
  bool stopped = false;
  // The sweeper of unsent attachments, which also gives freed memory back.
  std::thread sweeper;
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool sweep_stop = false;

  ~Parts() {
    if (lock_fd >= 0) close(lock_fd);
  }
};

Result<std::unique_ptr<Server>> Server::Start(const Options& opts) {
  if (!InitRandom()) return Status(Code::kInternal, "libsodium could not be initialised");
  auto p = std::make_unique<Parts>();
  auto lock = OpenDataDir(opts.data_dir);
  if (!lock.ok()) return lock.status();
  p->lock_fd = *lock;

  auto id = LoadOrCreateIdentity(opts.data_dir);
  if (!id.ok()) return id.status().Wrap("server certificate");
  auto fp = CertFingerprint(id->cert_pem);
  if (!fp.ok()) return fp.status();
  p->fingerprint = *fp;
  auto ctx = MakeServerContext(*id);
  if (!ctx.ok()) return ctx.status();

  auto store = Store::Open(opts.data_dir + "/kelpa.db");
  if (!store.ok()) return store.status();
  p->store = std::move(store).value();
  auto sms = Sms::Open(opts.data_dir + "/sms-outbox.jsonl", opts.sms_per_source_hour);
  if (!sms.ok()) return sms.status();
  p->sms = std::move(sms).value();

  FrontLimits fl;
  fl.max_conns = opts.max_connections;
  fl.tokenless_idle = std::chrono::seconds(opts.tokenless_idle_seconds);
  fl.penalty = std::chrono::seconds(opts.penalty_seconds);
  auto front = TlsFront::Listen(opts.listen, *ctx, p->peers, fl);
  if (!front.ok()) return front.status();
  p->front = std::move(front).value();
  auto stun = StunServer::Listen(opts.stun);
  if (!stun.ok()) return stun.status();
  p->stun = std::move(stun).value();

  int threads = static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 4u, 16u));
  p->pool = std::make_unique<WorkerPool>(threads);
  p->hashing = std::make_unique<FairPool>(
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8), FairPool::Limits{});
  p->env.reset(new Env{*p->store, *p->pool, *p->hashing, *p->sms, p->peers, {}, {}, {}, {}});
  p->env->fingerprint = p->fingerprint;
  p->env->caps = opts.caps;
  p->env->rows = std::make_unique<RowRate>(opts.caps.rows_per_10min);
  p->env->answers.write_deadline = std::chrono::seconds(opts.download_write_seconds);
  p->auth = std::make_unique<AuthService>(*p->env, std::chrono::seconds(opts.login_base_delay_seconds),
                                         static_cast<size_t>(opts.login_table_keys));
  p->social = std::make_unique<SocialService>(*p->env, opts.searches_per_minute);
  p->message = std::make_unique<MessageService>(*p->env, opts.attachment_quota, opts.body_bytes_per_10min,
                                               std::chrono::seconds(opts.download_write_seconds));
  p->share = std::make_unique<ShareService>(*p->env);
  p->signal = std::make_unique<SignalService>(*p->env);
  p->relay = std::make_unique<RelayService>(*p->env);

  grpc::ServerBuilder b;
  b.SetMaxReceiveMessageSize(kMaxReceive);
  b.SetMaxSendMessageSize(kMaxSend);
  // Find peers that vanished without closing, so presence stays true.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A connection without calls for a quarter of an hour is let go; clients
  // reconnect when they next call.
  b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 15 * 60 * 1000);
  // Calls open at once on one connection: gRPC clients wait for a free one;
  // the front ends a connection that opens more.
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(fl.h2.max_open));
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<BadRequestInterceptors>());
  b.experimental().SetInterceptorCreators(std::move(interceptors));
  b.RegisterService(p->auth.get());
  b.RegisterService(p->social.get());
  b.RegisterService(p->message.get());
  b.RegisterService(p->share.get());
  b.RegisterService(p->signal.get());
  b.RegisterService(p->relay.get());
  p->grpc = b.BuildAndStart();
  if (!p->grpc) return Status(Code::kInternal, "grpc server could not start");
  p->front->Start(p->grpc.get());
  p->stun->Start();
  p->sweeper = std::thread([parts = p.get(), after = opts.unsent_attachment_seconds] {
    auto every = std::chrono::seconds(std::clamp<int64_t>(after / 2, 1, 600));
    auto next_sweep = std::chrono::steady_clock::now() + every;
    std::unique_lock<std::mutex> l(parts->sweep_mu);
    while (!parts->sweep_cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(every, kTrimEvery),
                                     [parts] { return parts->sweep_stop; })) {
      l.unlock();
      malloc_trim(0);
      if (std::chrono::steady_clock::now() >= next_sweep) {
        next_sweep += every;
        auto n = RemoveUnsentAttachments(*parts->store, NowUnix() - after);
        if (!n.ok()) platform::Log("remove unsent attachments: " + n.status().message());
      }
      l.lock();
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(p)));
}

Server::Server(std::unique_ptr<Parts> p) : p_(std::move(p)) {}
Server::~Server() { Stop(); }

std::string Server::addr() const { return p_->front->addr(); }
std::string Server::stun_addr() const { return p_->stun->addr(); }
const std::string& Server::fingerprint() const { return p_->fingerprint; }

void Server::Stop() {
  if (p_->stopped) return;
  p_->stopped = true;
  // New calls are refused from here on; calls in flight get up to 2
  // seconds, streams are cancelled at the end of them.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  std::thread shutdown([this, deadline] { p_->grpc->Shutdown(deadline); });
  while (p_->env->unary_in_flight > 0 && std::chrono::system_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Answers just finished still have to leave; idle clients would hold the
  // shutdown until the deadline, so their connections end here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p_->front->Stop();
  shutdown.join();
  p_->grpc->Wait();
  p_->stun->Stop();
  {
    std::lock_guard<std::mutex> l(p_->sweep_mu);
    p_->sweep_stop = true;
  }
  p_->sweep_cv.notify_all();
  if (p_->sweeper.joinable()) p_->sweeper.join();
  p_->hashing->Stop();
  p_->pool->Stop();
}

}  // namespace kelpa::server
