#include "desktop/internal/daemon/daemon.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "desktop/internal/daemon/heldconn.h"
#include "platform/heap/heap.h"
#include "platform/logger/logger.h"
#include "shared/rpcerr/rpcerr.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::daemon {

std::shared_ptr<Daemon> Daemon::NewWithClient(std::shared_ptr<config::Config> cfg, identity::KeyPair key,
                                              std::shared_ptr<control::Client> ctrl) {
  return std::shared_ptr<Daemon>(new Daemon(std::move(cfg), std::move(key), std::move(ctrl)));
}

Daemon::Daemon(std::shared_ptr<config::Config> cfg, identity::KeyPair key, std::shared_ptr<control::Client> ctrl)
    : cfg_(std::move(cfg)), key_(std::move(key)), ctrl_(std::move(ctrl)) {}

Daemon::~Daemon() = default;

Status Daemon::ensureDevice(const Context& ctx) {
  auto d = cfg_->Get();
  if (!d.DeviceID.empty()) return Status::Ok();
  std::string name = d.DeviceName;
  if (name.empty()) {
    char host[256] = {0};
    name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "desktop";
  }
  v1::RegisterDeviceRequest req;
  req.set_device_name(name);
  req.set_ed25519_pubkey(key_.Public);
  req.set_platform("windows");
  v1::RegisterDeviceResponse resp;
  grpc::ClientContext cctx;
  control::SetDeadline(cctx);
  ScopedCancel cancel(ctx, &cctx);
  grpc::Status s = ctrl_->Auth->RegisterDevice(&cctx, req, &resp);
  if (!s.ok()) return RpcError(s).Wrap("register device");
  return cfg_->Update([&](config::ConfigData& c) { c.DeviceID = resp.device_id(); });
}

std::vector<std::string> Daemon::localAddrs(int port) {
  std::string p = ":" + std::to_string(port);
  std::vector<std::string> out = {"127.0.0.1" + p};
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      out.push_back(buf + p);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) continue;
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
      out.push_back(buf + p);
    }
  }
  freeifaddrs(ifs);
  // The server refuses a longer list; announcing the first ones keeps the
  // device reachable on them instead of failing into re-registration.
  if (out.size() > kMaxAnnouncedAddrs) out.resize(kMaxAnnouncedAddrs);
  return out;
}

std::vector<localfs::Share> Daemon::localShares() {
  std::vector<localfs::Share> out;
  for (const auto& [id, path] : cfg_->Get().Shares) out.push_back({id, id, path});
  return out;
}

void Daemon::ReloadShares() {
  std::lock_guard<std::mutex> l(fs_mu_);
  if (fsBackend_) fsBackend_->SetShares(localShares());
}

void Daemon::GrantLowered(const std::string& share_id, const std::string& account) {
  std::lock_guard<std::mutex> l(fs_mu_);
  if (fsBackend_) fsBackend_->GrantLowered(share_id, account);
}

Daemon::FsBudget Daemon::budgetFor(size_t open_files) {
  open_files = std::min<size_t>(open_files, 1 << 20);
  FsBudget b;
  // A quarter of the descriptors for friends' connections, a quarter for
  // their open files; the rest is the agent's own (its UI, mounts, server).
  b.conns = std::clamp<size_t>(open_files / 4 / kDescriptorsPerConn, 16, 4096);
  b.conns_per_source = std::min<size_t>(16, b.conns / 2);
  size_t handles = std::clamp<size_t>(open_files / 4, 64, 16384);
  b.files.handles.total = handles;
  b.files.handles.per_account = std::min(localfs::kMaxHandlesPerDevice, handles / 2);
  b.files.handles.per_device = b.files.handles.per_account;
  // A quarter is kept for each account's first few, so that friends who
  // hold every other handle still leave a newcomer his.
  b.files.handles.reserve = std::clamp<size_t>(handles / 64, 1, 16);
  b.files.handles.reserves = handles / 4;
  return b;
}

namespace {
std::string JoinAddrs(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

Status Announce(control::Client& c, const Context& ctx, const std::string& device_id,
                const std::vector<std::string>& addrs) {
  v1::AnnounceEndpointRequest req;
  req.set_device_id(device_id);
  for (const auto& a : addrs) req.add_addrs(a);
  v1::Empty out;
  grpc::ClientContext cctx;
  control::SetDeadline(cctx);
  ScopedCancel cancel(ctx, &cctx);
  return FromGrpc(c.Share->AnnounceEndpoint(&cctx, req, &out));
}
}  // namespace

Status Daemon::Run(const Context& ctx) {
  Status s = ensureDevice(ctx);
  if (!s.ok()) return s;

  auto lis = tcpconn::Listen(":" + std::to_string(cfg_->Get().FSPort));
  if (!lis.ok()) return lis.status().Wrap("listen fs");
  std::shared_ptr<tcpconn::TcpListener> tcp = std::move(*lis);
  int port = tcp->Port();

  auto cert = tlsutil::CertFromKey(key_);
  if (!cert.ok()) return cert.status().Wrap("device cert");
  auto tls = tlsutil::ServerConfig(*cert);
  if (!tls.ok()) return tls.status().Wrap("device cert");

  rlimit files{};
  size_t open_files = getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<size_t>(files.rlim_cur) : 1024;
  FsBudget budget = budgetFor(open_files);
  tickets_ = std::make_unique<ticketCache>(ctrl_->Share.get());
  {
    std::lock_guard<std::mutex> l(fs_mu_);
    ticketCache* tc = tickets_.get();
    fsBackend_ = localfs::NewServer(localShares(), [tc](grpc::ServerContext* c, const std::string& share) {
      return tc->perm(c, share);
    });
    fsBackend_->SetLimits(budget.files);
    fsBackend_->SetAccountOf([tc](grpc::ServerContext* c) { return tc->account(c); });
    fsBackend_->SetOnProven([this](uint64_t conn) {
      if (fsSrv_) fsSrv_->Prove(conn);
    });
    // What friends' mounts hid before a crash or stop goes before anyone
    // is served.
    if (!cfg_->Path().empty())
      fsBackend_->KeepHiddenRecord((std::filesystem::path(cfg_->Path()).parent_path() / kHiddenRecord).string());
  }
  bridge::ServerOptions opts;
  opts.max_conns = budget.conns;
  opts.max_unproven_per_source = budget.conns_per_source;
  opts.max_unproven = kMaxUnproven;
  opts.unproven_bytes = kUnprovenBytes;
  opts.prove_within = kProveWithin;
  opts.call_limit = kCallLimit;
  opts.max_streams = kMaxStreams;
  opts.initial_window = kInitialWindow;
  opts.max_threads = kFsThreads;
  opts.max_memory = kFsMemory;
  opts.max_receive = kMaxRequest;
  opts.log = [](const std::string& line) { platform::Log("fs server: " + line); };
  opts.services = {fsBackend_.get()};
  opts.tls = *tls;
  // A friend who leaves takes the files he left open with him, and the
  // memory his calls used goes back to the system (the agent's malloc
  // settings would keep it for later file calls), all but what the heap
  // keeps ready for the next one.
  opts.conn_ended = [this, fs = fsBackend_.get()](uint64_t conn) {
    fs->ConnectionEnded(conn);
    // One trim for the connections that end within a quarter second, and
    // one more once gRPC has let go of what it still held for them.
    if (trimScheduled_.exchange(true)) return;
    spawn([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      trimScheduled_ = false;
      platform::heap::Trim();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      platform::heap::Trim();
    });
  };
  // A carrier that never finishes TLS holds a task and descriptors; it gets
  // this long, and a relayed one gives its consumer's pass back once done.
  opts.handshake_timeout = kHandshakeLimit;
  opts.on_handshake = [](Conn& c) {
    if (auto* h = dynamic_cast<heldConn*>(&c)) h->release();
  };
  auto srv = bridge::Server::Start(std::move(opts));
  if (!srv.ok()) return srv.status().Wrap("fs server");
  fsSrv_ = std::move(*srv);

  std::thread tcp_loop([this, tcp] {
    Status st = fsSrv_->Serve(*tcp);
    if (!st.ok()) platform::Log("fs server stopped: " + st.message());
  });
  extraLis_ = std::make_shared<connListener>();
  std::thread extra_loop([this] {
    Status st = fsSrv_->Serve(*extraLis_);
    if (!st.ok()) platform::Log("fs extra server stopped: " + st.message());
  });
  auto self = this;
  std::thread relay([self, ctx, lis = extraLis_] { self->maintainRelay(ctx, lis); });

  startPunchListener(ctx);

  auto addrs = localAddrs(port);
  Status ann = Announce(*ctrl_, ctx, cfg_->Get().DeviceID, addrs);
  if (!ann.ok()) {
    platform::Log("announce endpoint failed (" + ann.message() + "); re-registering device");
    cfg_->Set([](config::ConfigData& d) { d.DeviceID.clear(); });
    if (ensureDevice(ctx).ok()) (void)Announce(*ctrl_, ctx, cfg_->Get().DeviceID, addrs);
  }
  auto d = cfg_->Get();
  platform::Log("daemon up: device=" + d.DeviceID + " fs=" + JoinAddrs(addrs) +
                " shares=" + std::to_string(d.Shares.size()));

  std::thread presence([self, ctx] { self->maintainPresence(ctx); });

  ctx.Wait();
  fsSrv_->Shutdown();
  tcp_loop.join();
  extra_loop.join();
  relay.join();
  presence.join();
  Status closed = ctrl_->Close();
  // The server is down and the listener closed, so the tasks end promptly.
  if (!tasks_->WaitZeroFor(std::chrono::seconds(10))) platform::Log("daemon: tasks still running after stop");
  return closed;
}

void Daemon::spawn(std::function<void()> fn) { bridge::SpawnCounted(tasks_, std::move(fn)); }

}  // namespace kelpa::daemon
