/*
 * Accepts raw connections from Listeners and wraps each one in a TlsPump. Each connection is
 * admitted under limits on total and unproven connections, handshaken on its own detached thread
 * counted by threads_, and its plaintext descriptor is handed to a gRPC server that has no
 * listening ports of its own. conns_, unproven_ and by_id_ are kept in step under mu_; pumps are
 * always stopped after mu_ is released. A CallWatch interceptor records every running call in a
 * process-wide map, which lets AfterCall queue work for a call's end and lets the Watchdog thread
 * find overlong calls. That same thread also cuts late handshakes and connections not proven in
 * time, and Shutdown stops these stages in order.
 */
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>
#include <unistd.h>

#include <cstring>

#include "shared/bridge/bridge.h"
#include "shared/bridge/tlspump.h"

namespace kelpa::bridge {

namespace {

// How long Shutdown lets pumps finish delivering by themselves before stopping the ones still
// running.
constexpr std::chrono::seconds kDrainLimit{5};

// The RPC layer's protocol name: a client that offers ALPN must offer h2.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  // ALPN wire form: a length byte, then the protocol name.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  // On no overlap with the client's list, the handshake ends with a fatal alert.
  if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}


using Clock = std::chrono::steady_clock;

// Calls of every bridge server that are running now, by their context.
struct RunningCall {
  // Which Server the call belongs to, so the Watchdog only looks at its own calls in the shared
  // map.
  const void* server;
  // Stays 0 until the call's initial metadata arrives.
  uint64_t conn;  // tlsutil::PeerConn id
  Clock::time_point since;
  // Run by CallWatch's destructor once the call is over.
  std::vector<std::function<void()>> after;
};
struct Calls {
  std::mutex mu;  // never held with a Server's mu_
  std::map<const grpc::ServerContextBase*, RunningCall> m;
};
Calls& RunningCalls() {
  static Calls* c = new Calls;  // outlives every server thread
  return *c;
}

}  // namespace

std::string SourceHost(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? "" : addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return "";
  return addr.substr(0, colon);
}

// Returns false when ctx is not a running call (never seen or already ended); fn is then never
// run, and the caller must handle that.
bool AfterCall(const grpc::ServerContextBase* ctx, std::function<void()> fn) {
  Calls& c = RunningCalls();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.m.find(ctx);
  if (it == c.m.end()) return false;
  it->second.after.push_back(std::move(fn));
  return true;
}

// Notes each call while it runs; gRPC destroys it once the call is over,
// its reply sent or abandoned.
class Server::CallWatch final : public grpc::experimental::Interceptor {
 public:
  CallWatch(const void* server, grpc::ServerContextBase* ctx) : ctx_(ctx) {
    Calls& c = RunningCalls();
    std::lock_guard<std::mutex> l(c.mu);
    c.m[ctx_] = RunningCall{server, 0, Clock::now(), {}};
  }
  // Takes the queued functions and erases the entry under the lock, but runs them after releasing
  // it, so a function may itself take the calls lock.
  ~CallWatch() override {
    std::vector<std::function<void()>> after;
    {
      Calls& c = RunningCalls();
      std::lock_guard<std::mutex> l(c.mu);
      auto it = c.m.find(ctx_);
      if (it == c.m.end()) return;
      after = std::move(it->second.after);
      c.m.erase(it);
    }
    for (auto& f : after) f();
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The call knows its connection once it has come in, not when this is made.
    if (!named_ && methods->QueryInterceptionHookPoint(
                       grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      named_ = true;
      // Found through the peer text that HandshakeAndServe recorded for the descriptor.
      uint64_t conn = tlsutil::PeerConnFromContext(*ctx_).id;
      Calls& c = RunningCalls();
      std::lock_guard<std::mutex> l(c.mu);
      auto it = c.m.find(ctx_);
      if (it != c.m.end()) it->second.conn = conn;
    }
    methods->Proceed();
  }

 private:
  const grpc::ServerContextBase* ctx_;
  bool named_ = false;
};

namespace {
class CallWatchFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallWatchFactory(std::function<grpc::experimental::Interceptor*(grpc::ServerContextBase*)> make)
      : make_(std::move(make)) {}
  // One CallWatch for each call; gRPC takes ownership of the returned interceptor.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return make_(info->server_context());
  }

 private:
  std::function<grpc::experimental::Interceptor*(grpc::ServerContextBase*)> make_;
};
}  // namespace

// Lives on HandshakeAndServe's stack; handshaking_ holds its address only while the handshake
// runs.
struct Server::Handshaking {
  std::shared_ptr<TlsPump> pump;
  std::chrono::steady_clock::time_point deadline;
};

// Stored in conns_ under an arrival number, so iterating conns_ visits the oldest connections
// first.
struct Server::Entry {
  std::string source;  // host, or empty
  Clock::time_point came;
  std::shared_ptr<TlsPump> pump;
  uint64_t conn = 0;  // PeerConn id once served
  bool proven = false;
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)), threads_(std::make_shared<ThreadCount>()) {}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  // gRPC gets descriptors that are already plaintext, so the TLS settings must be server-side for
  // the pumps.
  if (!opts.tls.ctx || !opts.tls.server) return Status(Code::kInvalidArgument, "bridge: server needs server TLS settings");
  SSL_CTX_set_alpn_select_cb(opts.tls.ctx.get(), SelectH2, nullptr);
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  grpc::ServerBuilder b;
  for (grpc::Service* svc : s->opts_.services) b.RegisterService(svc);
  b.SetMaxReceiveMessageSize(s->opts_.max_receive);
  b.SetMaxSendMessageSize(kMaxMessage);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(s->opts_.keepalive_time.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(s->opts_.keepalive_timeout.count()));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
                       static_cast<int>(s->opts_.keepalive_time.count()));
  // Our clients ping while idle; never count that against them.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // For each of these limits, 0 or less leaves gRPC's own default.
  if (s->opts_.max_streams > 0) b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, s->opts_.max_streams);
  if (s->opts_.initial_window > 0) b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, s->opts_.initial_window);
  if (s->opts_.max_threads > 0 || s->opts_.max_memory > 0) {
    grpc::ResourceQuota quota("bridge");
    if (s->opts_.max_threads > 0) quota.SetMaxThreads(s->opts_.max_threads);
    if (s->opts_.max_memory > 0) quota.Resize(s->opts_.max_memory);
    b.SetResourceQuota(quota);
  }
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> watch;
  Server* self = s.get();
  // self serves only as the server's identity in RunningCalls, compared against `this` in
  // Watchdog.
  watch.push_back(std::make_unique<CallWatchFactory>(
      [self](grpc::ServerContextBase* ctx) { return new CallWatch(self, ctx); }));
  b.experimental().SetInterceptorCreators(std::move(watch));
  // No ports are added; connections come later through AddInsecureChannelFromFd.
  s->grpc_ = b.BuildAndStart();
  if (!s->grpc_) return Status(Code::kInternal, "bridge: the gRPC server did not start");
  s->watchdog_ = std::thread(&Server::Watchdog, s.get());
  return s;
}

Server::~Server() { Shutdown(); }

// Records the listener so Shutdown can close it and end the Accept loop. After Shutdown has begun,
// returns Ok, both when entering and when Accept fails.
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
    // Only running out of resources is retried; any other Accept error ends Serve with that error.
    if (!stopping_ && c.status().code() == Code::kResourceExhausted) {
      auto now = Clock::now();
      if (opts_.log && now - last_short_log_ >= std::chrono::seconds(10)) {
        last_short_log_ = now;
        opts_.log(c.status().message() + "; waiting");
      }
      // Doubles the pause with a floor of 5ms and a cap of 1s: 5, 10, 20 … 640, then 1000ms. A
      // successful Accept resets it to 0, and stopping_ cuts the wait short.
      backoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
                                                   std::chrono::seconds(1));
      cv_.wait_for(l, backoff, [&] { return stopping_; });
      continue;
    }
    listeners_.erase(&lis);
    return stopping_ ? Status::Ok() : c.status();
  }
}

// With a source, picks that source's oldest unproven connection. Without one, it takes the source
// holding the most unproven connections. With unproven_ {A:3, B:3, C:1} and B owning the older
// connection, B's oldest is chosen. Returns conns_.end() when nothing is unproven.
std::map<uint64_t, Server::Entry>::iterator Server::UnprovenVictimLocked(const std::string* source) {
  std::string from;
  if (source) {
    from = *source;
  } else {
    size_t most = 0;
    for (const auto& [host, n] : unproven_) {
      if (n > most) most = n, from = host;
    }
    if (most == 0) return conns_.end();
    // Ties go to the source whose oldest connection is the oldest.
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      auto n = it->second.proven ? unproven_.end() : unproven_.find(it->second.source);
      if (n != unproven_.end() && n->second == most) return it;
    }
  }
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (!it->second.proven && it->second.source == from) return it;
  }
  return conns_.end();
}

// Evicted entries are only removed from the maps here; their pumps go into victims, which the
// caller stops after releasing mu_. The two unproven limits admit the newcomer whether or not a
// victim was found; only the total limit refuses.
bool Server::AdmitLocked(const std::string& source, std::vector<std::shared_ptr<TlsPump>>* victims) {
  auto evict = [&](std::map<uint64_t, Entry>::iterator it) {
    if (it == conns_.end()) return false;
    victims->push_back(it->second.pump);
    DropLocked(it->first);
    return true;
  };
  auto held = unproven_.find(source);
  // A source at its cap gives up its own oldest unproven connection, so a newcomer replaces one
  // from the same host rather than from others.
  if (opts_.max_unproven_per_source > 0 && !source.empty() && held != unproven_.end() &&
      held->second >= opts_.max_unproven_per_source)
    evict(UnprovenVictimLocked(&source));
  if (opts_.max_unproven > 0 && unproven_total_ >= opts_.max_unproven) evict(UnprovenVictimLocked(nullptr));
  if (opts_.max_conns > 0 && conns_.size() >= opts_.max_conns && !evict(UnprovenVictimLocked(nullptr)))
    return false;  // every one proven: none gives way to a stranger
  return true;
}

// A second call for the same seq does nothing. Both an eviction and the connection thread's Leave
// can drop one entry, in either order.
void Server::DropLocked(uint64_t seq) {
  auto it = conns_.find(seq);
  if (it == conns_.end()) return;
  if (!it->second.proven) ForgetUnprovenLocked(it->second.source);
  if (it->second.conn != 0) by_id_.erase(it->second.conn);
  conns_.erase(it);
}

void Server::ForgetUnprovenLocked(const std::string& source) {
  auto n = unproven_.find(source);
  // Erases entries at zero, so unproven_ holds only sources with live unproven connections;
  // UnprovenVictimLocked's most == 0 test relies on this.
  if (n != unproven_.end() && --n->second == 0) unproven_.erase(n);
  unproven_total_--;
}

void Server::ServeConn(ConnPtr conn) {
  std::string source = SourceHost(conn->RemoteAddr());
  auto made = TlsPump::New(std::move(conn), opts_.tls);
  // A pump that cannot be made ends the connection here with nothing recorded.
  if (!made.ok()) return;
  std::shared_ptr<TlsPump> pump = std::move(*made);
  std::vector<std::shared_ptr<TlsPump>> victims;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_ && AdmitLocked(source, &victims)) {
      admitted = true;
      uint64_t seq = ++arrivals_;
      conns_[seq] = Entry{source, Clock::now(), pump};
      unproven_[source]++;
      unproven_total_++;
      // The thread count is raised before the thread starts, and the thread holds its own copy of
      // threads_. Shutdown waits for the count to reach zero, so `this` outlives the thread.
      threads_->Add();
      auto threads = threads_;
      std::thread([this, threads, seq, pump]() mutable {
        HandshakeAndServe(seq, std::move(pump));
        threads->Done();
      }).detach();
      // Wakes the Watchdog, which may now have a prove_within deadline to track.
      cv_.notify_all();
    }
  }
  // Stopping the pumps happens outside mu_, as everywhere here.
  for (auto& v : victims) v->Stop();
  if (!admitted) pump->Stop();  // refused: full of proven connections, or after Shutdown
}

// conn is a PeerConn id. An unknown id, a connection already dropped or one already proven leaves
// everything unchanged.
void Server::Prove(uint64_t conn) {
  std::shared_ptr<TlsPump> pump;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto id = by_id_.find(conn);
    if (id == by_id_.end()) return;
    auto it = conns_.find(id->second);
    if (it == conns_.end() || it->second.proven) return;
    it->second.proven = true;
    ForgetUnprovenLocked(it->second.source);
    pump = it->second.pump;
  }
  pump->Prove();
}

size_t Server::Connections() {
  std::lock_guard<std::mutex> l(mu_);
  return conns_.size();
}

void Server::HandshakeAndServe(uint64_t seq, std::shared_ptr<TlsPump> pump) {
  // Drops the entry on every return path, including after the connection ends normally.
  struct Leave {
    Server* s;
    uint64_t seq;
    ~Leave() {
      std::lock_guard<std::mutex> l(s->mu_);
      s->DropLocked(seq);
    }
  } leave{this, seq};
  Handshaking h{pump, std::chrono::steady_clock::now() + opts_.handshake_timeout};
  {
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) {
      l.unlock();
      return pump->Stop();
    }
    // The notify lets the Watchdog add this deadline to its next wake time.
    handshaking_.insert(&h);
    cv_.notify_all();
  }
  Status s = pump->Handshake();
  {
    std::lock_guard<std::mutex> l(mu_);
    handshaking_.erase(&h);
  }
  // A handshake cut by the Watchdog or by Shutdown also fails here.
  if (!s.ok()) return pump->Stop();
  if (opts_.max_streams > 0) pump->LimitStreamsBeforeAck(opts_.max_streams);
  if (opts_.unproven_bytes > 0) pump->LimitUntilProven(opts_.unproven_bytes);
  if (opts_.on_handshake) opts_.on_handshake(pump->conn());
  auto fd = pump->OpenPlaintext();
  if (!fd.ok()) return pump->Stop();
  // Calls name their connection by gRPC's peer text for the descriptor;
  // record the caller's key under it before the first call can arrive.
  auto record = std::make_unique<tlsutil::PeerRecord>("fd:" + std::to_string(*fd), tlsutil::LeafEd25519Pub(pump->ssl()),
                                                      pump->conn().RemoteAddr());
  uint64_t id = record->id();
  pump->Keep(std::move(record));
  {
    std::unique_lock<std::mutex> l(mu_);
    auto it = conns_.find(seq);
    // The entry is gone if it was evicted during the handshake. gRPC never received the
    // descriptor, so it is closed here.
    if (stopping_ || it == conns_.end()) {  // shut down, or made room for another meanwhile
      l.unlock();
      close(*fd);
      return pump->Stop();
    }
    it->second.conn = id;
    by_id_[id] = seq;
    // Drops expired pointers so pumps_ does not grow with every connection served.
    std::erase_if(pumps_, [](const std::weak_ptr<TlsPump>& w) { return w.expired(); });
    pumps_.push_back(pump);
    // Done under mu_ with stopping_ just checked false, so no descriptor reaches gRPC once
    // Shutdown has set stopping_.
    grpc::AddInsecureChannelFromFd(grpc_.get(), *fd);
  }
  // Blocks until the connection ends; the pump counts its own threads in threads_.
  pump->Run(threads_);
  // The connection is over: forget it before telling, so that a call still
  // running on it cannot be taken for a live one afterwards.
  pump->Keep(nullptr);
  if (opts_.conn_ended) opts_.conn_ended(id);
}

// Each pass collects pumps to cut and the nearest future deadline, stops the pumps with mu_
// released, then sleeps until that deadline or a notify. Call limits are polled every second,
// because call start times sit in RunningCalls, which does not signal this thread.
void Server::Watchdog() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    // Stopped once mu_ is let go; each one's thread then drops its entry.
    std::vector<std::shared_ptr<TlsPump>> cut;
    for (Handshaking* h : handshaking_) {
      if (h->deadline <= now)
        cut.push_back(h->pump);
      else
        next = std::min(next, h->deadline);
    }
    if (opts_.prove_within.count() > 0) {
      for (auto& [seq, e] : conns_) {
        if (e.proven) continue;
        auto due = e.came + opts_.prove_within;
        if (due <= now)
          cut.push_back(e.pump);
        else
          next = std::min(next, due);
      }
    }
    if (opts_.call_limit.count() > 0) {
      std::vector<uint64_t> overdue;
      // mu_ is released first, because the calls lock is never held together with mu_.
      l.unlock();
      {
        Calls& c = RunningCalls();
        std::lock_guard<std::mutex> cl(c.mu);
        for (const auto& [ctx, call] : c.m) {
          // Unnamed calls (conn 0) are skipped, since their connection cannot yet be found.
          if (call.server == this && call.conn != 0 && now - call.since >= opts_.call_limit) overdue.push_back(call.conn);
        }
      }
      l.lock();
      for (uint64_t conn : overdue) {
        auto id = by_id_.find(conn);
        // The connection may have ended while mu_ was released.
        if (id == by_id_.end()) continue;
        auto it = conns_.find(id->second);
        if (it != conns_.end()) cut.push_back(it->second.pump);
      }
      next = std::min(next, now + std::chrono::seconds(1));
    }
    if (!cut.empty()) {
      l.unlock();
      for (auto& p : cut) p->Stop();
      cut.clear();
      l.lock();
    }
    // Shutdown may have run while mu_ was released.
    if (stopping_) break;
    if (next == Clock::time_point::max())
      cv_.wait(l);
    else
      cv_.wait_until(l, next);
  }
}

// A second caller only waits until the first one finishes. The order matters: stop accepting and
// handshaking, join the Watchdog, shut gRPC down, then let pumps drain before forcing them. A
// given deadline is passed to gRPC's Shutdown, which cancels calls still running at that time.
void Server::Shutdown(std::optional<std::chrono::system_clock::time_point> deadline) {
  std::vector<std::shared_ptr<TlsPump>> handshakes;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) {
      cv_.wait(l, [&] { return stopped_; });
      return;
    }
    stopping_ = true;
    for (Listener* lis : listeners_) (void)lis->Close();  // Serve sees its Accept fail and returns
    for (Handshaking* h : handshaking_) handshakes.push_back(h->pump);
    cv_.notify_all();
  }
  for (auto& p : handshakes) p->Stop();
  // The Watchdog leaves its loop on stopping_, woken by the notify above.
  watchdog_.join();
  if (deadline)
    grpc_->Shutdown(*deadline);
  else
    grpc_->Shutdown();
  grpc_->Wait();
  // gRPC has closed its ends; each pump still delivers the last replies
  // and ends by itself. Cut off only those whose carrier will not take them.
  if (!threads_->WaitZeroFor(kDrainLimit)) {
    std::vector<std::shared_ptr<TlsPump>> left;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& w : pumps_)
        if (auto p = w.lock()) left.push_back(std::move(p));
    }
    for (auto& p : left) p->Stop();
  }
  threads_->WaitZero();
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace kelpa::bridge
