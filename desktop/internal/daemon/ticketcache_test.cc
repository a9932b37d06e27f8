// The owner's access-ticket cache behind a real file service: tokens from a
// real kelpa-server, callers with real device certificates over TLS.
#include "desktop/internal/daemon/ticketcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/internal/control/client.h"
#include "desktop/internal/localfs/localfs.h"
#include "server/testing/test_server.h"
#include "shared/bridge/bridge.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::daemon {
namespace {

namespace fs = std::filesystem;
using testing::Authorize;
using testing::TestServer;

struct Device {
  identity::KeyPair key;
  tlsutil::Certificate cert;
};

Device NewDevice() {
  Device d;
  d.key = *identity::Generate();
  d.cert = *tlsutil::CertFromKey(d.key);
  return d;
}

// While shut, the owner's side of a connection cannot send, as when the
// peer never reads its replies.
struct Valve {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  void Set(bool s) {
    std::lock_guard<std::mutex> l(mu);
    shut = s;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    // Bounded, so that a test that fails before opening it still ends.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return !shut; });
  }
};

// A carrier that passes everything, except that it can seem to come from
// another address, and can be held shut.
class Carrier : public Conn {
 public:
  Carrier(ConnPtr inner, std::string remote, std::shared_ptr<Valve> valve)
      : inner_(std::move(inner)), remote_(std::move(remote)), valve_(std::move(valve)) {}
  Result<size_t> Read(void* b, size_t n) override { return inner_->Read(b, n); }
  Result<size_t> Write(const void* b, size_t n) override {
    if (valve_) valve_->Pass();
    return inner_->Write(b, n);
  }
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return remote_.empty() ? inner_->RemoteAddr() : remote_; }
  Status SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  std::string remote_;
  std::shared_ptr<Valve> valve_;
};

// Accepts TCP connections as if each came from the address set last.
class Addressed : public Listener {
 public:
  explicit Addressed(std::unique_ptr<tcpconn::TcpListener> l) : l_(std::move(l)) {}
  Result<ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c.ok()) return c;
    std::lock_guard<std::mutex> g(mu_);
    return ConnPtr(new Carrier(std::move(*c), next_, std::move(valve_)));
  }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }
  int Port() const { return l_->Port(); }
  void ComeFrom(const std::string& remote) {
    std::lock_guard<std::mutex> g(mu_);
    next_ = remote;
  }
  void ValveNext(std::shared_ptr<Valve> v) {
    std::lock_guard<std::mutex> g(mu_);
    valve_ = std::move(v);
  }

 private:
  std::unique_ptr<tcpconn::TcpListener> l_;
  std::mutex mu_;
  std::string next_;  // "" for the real one
  std::shared_ptr<Valve> valve_;  // for the next one only
};

// The file service over TLS on loopback, asking the given cache; with
// both, on IPv6 loopback too, so that callers can come from two addresses.
class Owner {
 public:
  Owner(const Device& dev, std::vector<localfs::Share> shares, ticketCache* cache, bool both = false) {
    fs_ = localfs::NewServer(std::move(shares),
                             [cache](grpc::ServerContext* c, const std::string& s) { return cache->perm(c, s); });
    fs_->SetAccountOf([cache](grpc::ServerContext* c) { return cache->account(c); });
    bridge::ServerOptions o;
    o.services = {fs_.get()};
    o.tls = *tlsutil::ServerConfig(dev.cert);
    srv_ = std::move(*bridge::Server::Start(std::move(o)));
    lis_ = std::make_unique<Addressed>(std::move(*tcpconn::Listen(both ? ":0" : "127.0.0.1:0")));
    addr_ = "127.0.0.1:" + std::to_string(lis_->Port());
    addr6_ = "[::1]:" + std::to_string(lis_->Port());
    loop_ = std::thread([this] { (void)srv_->Serve(*lis_); });
  }
  ~Owner() {
    srv_->Shutdown();
    loop_.join();
  }
  const std::string& addr() const { return addr_; }
  const std::string& addr6() const { return addr6_; }
  // Connections from now on seem to come from remote ("" for the real one).
  void ComeFrom(const std::string& remote) { lis_->ComeFrom(remote); }
  // The next connection's replies go through v.
  void ValveNext(std::shared_ptr<Valve> v) { lis_->ValveNext(std::move(v)); }
  void Limit(const localfs::Limits& l) { fs_->SetLimits(l); }

 private:
  std::unique_ptr<localfs::Server> fs_;
  std::unique_ptr<bridge::Server> srv_;
  std::unique_ptr<Addressed> lis_;
  std::thread loop_;
  std::string addr_, addr6_;
};

// A consumer's connection to an owner, presenting `self`'s certificate.
class Caller {
 public:
  Caller(const Device& self, const std::string& owner_pub, const std::string& addr) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto c = tcpconn::Dial(ctx, addr);
    EXPECT_TRUE(c.ok()) << c.status().message();
    auto cc = bridge::Connect(ctx, std::move(*c), *tlsutil::ClientConfig(self.cert, owner_pub));
    EXPECT_TRUE(cc.ok()) << cc.status().message();
    conn_ = std::move(*cc);
    stub_ = v1::FileSystem::NewStub(conn_->Channel());
  }

  // Stat of the share's root: what reading needs.
  grpc::Status Stat(const std::string& token, const std::string& share) {
    grpc::ClientContext c;
    Prepare(c, token);
    v1::StatRequest req;
    req.set_share_id(share);
    v1::StatResponse out;
    return stub_->Stat(&c, req, &out);
  }
  // A new folder: what writing needs.
  grpc::Status Mkdir(const std::string& token, const std::string& share, const std::string& name) {
    grpc::ClientContext c;
    Prepare(c, token);
    v1::MkdirRequest req;
    req.set_share_id(share);
    req.set_path(name);
    v1::StatResponse out;
    return stub_->Mkdir(&c, req, &out);
  }
  // A handle of path, or 0 with why in st.
  uint64_t Open(const std::string& token, const std::string& share, const std::string& path, grpc::Status* st) {
    grpc::ClientContext c;
    Prepare(c, token);
    v1::OpenRequest req;
    req.set_share_id(share);
    req.set_path(path);
    v1::OpenResponse out;
    *st = stub_->Open(&c, req, &out);
    return out.handle();
  }
  grpc::Status Read(const std::string& token, uint64_t h, int32_t length, std::string* data = nullptr) {
    grpc::ClientContext c;
    Prepare(c, token);
    v1::ReadRequest req;
    req.set_handle(h);
    req.set_length(length);
    v1::ReadResponse out;
    grpc::Status st = stub_->Read(&c, req, &out);
    if (data) *data = out.data();
    return st;
  }
  // Calls whose replies may wait: each issued at once, answered when the
  // owner's reply arrives. Ends only once all are answered.
  class Pending {
   public:
    ~Pending() { EXPECT_TRUE(Wait(std::chrono::seconds(60))) << "calls still unanswered"; }
    bool Wait(std::chrono::seconds limit) {
      std::unique_lock<std::mutex> l(mu_);
      return cv_.wait_for(l, limit, [&] { return answered_ == calls_.size(); });
    }
    std::unique_ptr<grpc::ClientContext>& Add() {
      std::lock_guard<std::mutex> l(mu_);
      calls_.emplace_back(std::make_unique<Call>());
      return calls_.back()->ctx;
    }

   private:
    friend class Caller;
    struct Call {
      std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
      v1::ReadRequest req;
      v1::ReadResponse resp;
      v1::CloseRequest close;
      v1::CloseResponse closed;
    };
    void Answered() {
      std::lock_guard<std::mutex> l(mu_);
      answered_++;
      cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Call>> calls_;
    size_t answered_ = 0;
  };
  void ReadLater(Pending& p, const std::string& token, uint64_t h, int32_t length) {
    p.Add();
    Pending::Call& c = *p.calls_.back();
    Prepare(*c.ctx, token);
    c.req.set_handle(h);
    c.req.set_length(length);
    stub_->async()->Read(c.ctx.get(), &c.req, &c.resp, [&p](grpc::Status) { p.Answered(); });
  }
  void CloseLater(Pending& p, const std::string& token, uint64_t h) {
    p.Add();
    Pending::Call& c = *p.calls_.back();
    Prepare(*c.ctx, token);
    c.close.set_handle(h);
    stub_->async()->Close(c.ctx.get(), &c.close, &c.closed, [&p](grpc::Status) { p.Answered(); });
  }
  std::vector<std::string> Listed(const std::string& token) {
    grpc::ClientContext c;
    Prepare(c, token);
    v1::ListSharesResponse out;
    EXPECT_TRUE(stub_->ListShares(&c, v1::ListSharesRequest(), &out).ok());
    std::vector<std::string> ids;
    for (const auto& s : out.shares()) ids.push_back(s.share_id() + ":" + s.perm());
    return ids;
  }

 private:
  static void Prepare(grpc::ClientContext& c, const std::string& token) {
    if (!token.empty()) c.AddMetadata("x-access-token", token);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }
  std::unique_ptr<bridge::ClientConn> conn_;
  std::unique_ptr<v1::FileSystem::Stub> stub_;
};

bool WaitUntil(int timeout_ms, const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Outcome(const grpc::Status& s) { return s.ok() ? "ok" : s.error_message(); }

// Alice owns two shares on her device; Bob, her friend, holds a ticket for
// the first one on his device.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestServer::Start();
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv_ = std::move(*s);
    ch_ = srv_->Channel();
    auto a = srv_->NewAccount(ch_, "alice");
    auto b = srv_->NewAccount(ch_, "bob");
    ASSERT_TRUE(a.ok() && b.ok());
    alice_ = *a;
    bob_ = *b;
    auto social = v1::SocialService::NewStub(ch_);
    share_ = v1::ShareService::NewStub(ch_);
    v1::Empty e;
    {
      grpc::ClientContext c;
      Authorize(c, alice_.token);
      v1::SendFriendRequestRequest r;
      r.set_target_user_id(bob_.user_id);
      ASSERT_TRUE(social->SendFriendRequest(&c, r, &e).ok());
    }
    {
      grpc::ClientContext c;
      Authorize(c, bob_.token);
      v1::RespondFriendRequestRequest r;
      r.set_requester_user_id(alice_.user_id);
      r.set_accept(true);
      ASSERT_TRUE(social->RespondFriendRequest(&c, r, &e).ok());
    }
    std::string alice_dev = RegisterDevice(alice_, aliceDev_);
    bobDevice_ = RegisterDevice(bob_, bobDev_);
    for (const char* name : {"one", "two"}) {
      grpc::ClientContext c;
      Authorize(c, alice_.token);
      v1::CreateShareRequest r;
      r.set_name(name);
      r.set_owner_device_id(alice_dev);
      v1::ShareRecord out;
      ASSERT_TRUE(share_->CreateShare(&c, r, &out).ok());
      fs::create_directories(dir_ + "/" + name);
      shares_.push_back({out.share_id(), out.share_id(), dir_ + "/" + name});
    }
    ASSERT_TRUE(Grant("rw").ok());
    token_ = RequestAccess();
    ASSERT_FALSE(token_.empty());

    // The owner's server client, as the daemon has it.
    auto cfg = std::make_shared<config::Config>(dir_ + "/config.json");
    cfg->Set([&](config::ConfigData& d) { d.ServerAddr = srv_->addr(); });
    auto cl = control::Client::Dial(cfg);
    ASSERT_TRUE(cl.ok());
    ctrl_ = *cl;
    ctrl_->SetToken(alice_.token);
  }
  void TearDown() override {
    if (ctrl_) (void)ctrl_->Close();
    fs::remove_all(dir_);
  }

  std::string RegisterDevice(const TestServer::Account& who, const Device& dev) {
    auto auth = v1::AuthService::NewStub(ch_);
    grpc::ClientContext c;
    Authorize(c, who.token);
    v1::RegisterDeviceRequest r;
    r.set_device_name(who.username + "-pc");
    r.set_ed25519_pubkey(dev.key.Public);
    r.set_platform("windows");
    v1::RegisterDeviceResponse out;
    EXPECT_TRUE(auth->RegisterDevice(&c, r, &out).ok());
    return out.device_id();
  }
  grpc::Status Grant(const std::string& perm) {
    grpc::ClientContext c;
    Authorize(c, alice_.token);
    v1::GrantShareRequest r;
    r.set_share_id(shares_[0].ID);
    r.mutable_grant()->set_grantee_type("friend");
    r.mutable_grant()->set_grantee_id(bob_.user_id);
    r.mutable_grant()->set_perm(perm);
    v1::Empty e;
    return share_->GrantShare(&c, r, &e);
  }
  grpc::Status Revoke() {
    grpc::ClientContext c;
    Authorize(c, alice_.token);
    v1::RevokeGrantRequest r;
    r.set_share_id(shares_[0].ID);
    r.set_grantee_type("friend");
    r.set_grantee_id(bob_.user_id);
    v1::Empty e;
    return share_->RevokeGrant(&c, r, &e);
  }
  std::string RequestAccess() {
    grpc::ClientContext c;
    Authorize(c, bob_.token);
    v1::RequestAccessRequest r;
    r.set_share_id(shares_[0].ID);
    r.set_consumer_device_id(bobDevice_);
    v1::AccessTicket t;
    grpc::Status s = share_->RequestAccess(&c, r, &t);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return t.token();
  }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/kelpa-tickets-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::unique_ptr<TestServer> srv_;
  std::shared_ptr<grpc::Channel> ch_;
  std::unique_ptr<v1::ShareService::Stub> share_;
  TestServer::Account alice_, bob_;
  Device aliceDev_ = NewDevice(), bobDev_ = NewDevice(), strangerDev_ = NewDevice();
  std::string bobDevice_;
  std::vector<localfs::Share> shares_;
  std::string token_;
  std::shared_ptr<control::Client> ctrl_;
};

TEST_F(RealServerTest, TicketGrantsOnlyItsShareAndOnlyToItsDevice) {
  ticketCache cache(ctrl_->Share.get());
  Owner owner(aliceDev_, shares_, &cache);
  Caller bob(bobDev_, aliceDev_.key.Public, owner.addr());
  Caller stranger(strangerDev_, aliceDev_.key.Public, owner.addr());
  const std::string one = shares_[0].ID, two = shares_[1].ID;

  struct Row {
    Caller* who;
    std::string token, share, want;
  };
  // The other share is asked for first (nothing cached yet) and again once
  // the token's grant is cached; the stranger presents a cached token.
  const Row rows[] = {
      {&bob, token_, two, "no access"},
      {&bob, token_, one, "ok"},
      {&bob, token_, two, "no access"},
      {&stranger, token_, one, "no access"},
      {&bob, "", one, "no access"},
      {&bob, "not-a-token", one, "no access"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Outcome(r.who->Stat(r.token, r.share)), r.want) << r.share << " " << r.token;
  }
  EXPECT_EQ(Outcome(bob.Mkdir(token_, one, "made")), "ok");
  EXPECT_EQ(Outcome(stranger.Mkdir(token_, one, "other")), "read-only access");
  EXPECT_EQ(bob.Listed(token_), std::vector<std::string>{one + ":rw"});
  EXPECT_TRUE(stranger.Listed(token_).empty());
  // Only the one real token was stored.
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(RealServerTest, ChangedGrantCountsOnlyAfterTheEntryExpires) {
  ticketCache longCache(ctrl_->Share.get(), std::chrono::hours(1));
  ticketCache shortCache(ctrl_->Share.get(), std::chrono::milliseconds(500));
  Owner longOwner(aliceDev_, shares_, &longCache), shortOwner(aliceDev_, shares_, &shortCache);
  Caller viaLong(bobDev_, aliceDev_.key.Public, longOwner.addr());
  Caller viaShort(bobDev_, aliceDev_.key.Public, shortOwner.addr());
  const std::string one = shares_[0].ID;
  ASSERT_EQ(Outcome(viaLong.Mkdir(token_, one, "a")), "ok");
  ASSERT_EQ(Outcome(viaShort.Mkdir(token_, one, "b")), "ok");

  // Read-only now: the long entry still says read-write, the short one
  // learns the change when it validates again.
  ASSERT_TRUE(Grant("ro").ok());
  EXPECT_EQ(Outcome(viaLong.Mkdir(token_, one, "c")), "ok");
  int tries = 0;
  EXPECT_TRUE(WaitUntil(30000, [&] {
    return Outcome(viaShort.Mkdir(token_, one, "d" + std::to_string(++tries))) == "read-only access";
  }));
  EXPECT_EQ(Outcome(viaShort.Stat(token_, one)), "ok");

  // Revoked: reading ends too once the entry has expired.
  ASSERT_TRUE(Revoke().ok());
  EXPECT_EQ(Outcome(viaLong.Stat(token_, one)), "ok");
  EXPECT_TRUE(WaitUntil(30000, [&] { return Outcome(viaShort.Stat(token_, one)) == "no access"; }));
}

// A ShareService of our own that answers ValidateAccess as told and counts
// the calls: the real server never hands out a perm text such as "RW".
class FakeShares final : public v1::ShareService::Service {
 public:
  grpc::Status ValidateAccess(grpc::ServerContext* ctx, const v1::ValidateAccessRequest* req,
                              v1::AccessGrant* out) override {
    calls++;
    int now = ++inFlight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::unique_lock<std::mutex> l(mu);
    // A server that stops answering: the call waits until the caller gives up.
    cv.wait(l, [&] { return !silent || ctx->IsCancelled(); });
    // Or one that holds the checks of tokens it never granted, letting one
    // go at a time.
    if (holdOthers && !grants.count(req->token())) {
      held++;
      cv.notify_all();
      cv.wait(l, [&] { return letGo > 0 || !holdOthers || ctx->IsCancelled(); });
      if (letGo > 0) letGo--;
      held--;
    }
    inFlight--;
    if (unreachable) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses");
    if (auto g = grants.find(req->token()); g != grants.end()) {
      *out = g->second;
      return grpc::Status::OK;
    }
    if (refuse || (!only.empty() && req->token() != only))
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "access token is not valid");
    *out = grant;
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0}, inFlight{0}, most{0};
  std::mutex mu;
  std::condition_variable cv;
  bool refuse = false;
  bool unreachable = false;
  bool silent = false;
  bool holdOthers = false;
  int held = 0, letGo = 0;  // guarded by mu
  std::string only;  // when set, the one token that is granted
  v1::AccessGrant grant;
  std::map<std::string, v1::AccessGrant> grants;  // granted tokens of their own
};

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&fake_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = v1::ShareService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    fs::create_directories(dir_);
    SetGrant("rw");
  }
  void TearDown() override {
    Silent(false);
    server_->Shutdown();
    fs::remove_all(dir_);
  }
  void Silent(bool silent) {
    {
      std::lock_guard<std::mutex> l(fake_.mu);
      fake_.silent = silent;
    }
    fake_.cv.notify_all();
  }
  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.refuse = refuse;
  }
  // token grants share s1 read-only to d, of account user.
  void GrantTo(const std::string& token, const Device& d, const std::string& user = "") {
    std::lock_guard<std::mutex> l(fake_.mu);
    v1::AccessGrant& g = fake_.grants[token];
    g.set_share_id("s1");
    g.set_perm("ro");
    g.set_consumer_pubkey(d.key.Public);
    g.set_consumer_user_id(user);
  }
  void SetGrant(const std::string& perm) {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.grant.set_share_id("s1");
    fake_.grant.set_perm(perm);
    fake_.grant.set_consumer_pubkey(bobDev_.key.Public);
  }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/kelpa-tickets-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  FakeShares fake_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::ShareService::Stub> stub_;
  Device ownerDev_ = NewDevice(), bobDev_ = NewDevice();
};

TEST_F(FakeServerTest, PermTextOfAnotherCaseGrantsNothingAndIsNotCached) {
  SetGrant("RW");
  ticketCache cache(stub_.get(), std::chrono::hours(1));
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  Caller bob(bobDev_, ownerDev_.key.Public, owner.addr());
  EXPECT_EQ(Outcome(bob.Stat("t", "s1")), "no access");
  EXPECT_EQ(Outcome(bob.Stat("t", "s1")), "no access");
  EXPECT_EQ(fake_.calls.load(), 2);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FakeServerTest, TokenIsValidatedAgainOnlyAfterTheTTL) {
  ticketCache longCache(stub_.get(), std::chrono::hours(1));
  Owner longOwner(ownerDev_, {{"s1", "s1", dir_}}, &longCache);
  Caller viaLong(bobDev_, ownerDev_.key.Public, longOwner.addr());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Outcome(viaLong.Stat("t", "s1")), "ok");
  EXPECT_EQ(fake_.calls.load(), 1);

  ticketCache shortCache(stub_.get(), std::chrono::milliseconds(100));
  Owner shortOwner(ownerDev_, {{"s1", "s1", dir_}}, &shortCache);
  Caller viaShort(bobDev_, ownerDev_.key.Public, shortOwner.addr());
  EXPECT_EQ(Outcome(viaShort.Stat("t", "s1")), "ok");
  EXPECT_EQ(fake_.calls.load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Refuse(true);
  EXPECT_EQ(Outcome(viaShort.Stat("t", "s1")), "no access");
  EXPECT_EQ(fake_.calls.load(), 3);
  // A refusal stores nothing, and the expired entry is gone when another
  // token is stored.
  Refuse(false);
  EXPECT_EQ(shortCache.size(), 0u);
  EXPECT_EQ(Outcome(viaShort.Stat("t2", "s1")), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Outcome(viaShort.Stat("t3", "s1")), "ok");
  EXPECT_EQ(shortCache.size(), 1u);
}

// Without the central server a token cannot be checked: the call is refused
// with an internal error (an I/O error on the mount), not as a lost grant,
// and once the server answers again the token counts as before.
TEST_F(FakeServerTest, AnUncheckableTokenIsATemporaryFailureNotARefusal) {
  ticketCache cache(stub_.get(), std::chrono::hours(1));
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  Caller bob(bobDev_, ownerDev_.key.Public, owner.addr());
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.unreachable = true;
  }
  grpc::Status s = bob.Stat("t", "s1");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL) << s.error_message();
  EXPECT_EQ(cache.size(), 0u);
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.unreachable = false;
  }
  EXPECT_EQ(Outcome(bob.Stat("t", "s1")), "ok");
  Refuse(true);
  EXPECT_EQ(Outcome(bob.Stat("t2", "s1")), "no access");
}

// Random tokens from callers who were never granted anything: each refused
// token is asked about once, each such caller once a minute, and a friend
// whose ticket is real still gets in; a friend the server has granted
// before is not held back by a refusal.
TEST_F(FakeServerTest, UnknownTokensCannotDriveCallsToTheServer) {
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.only = "good";
  }
  ticketCache cache(stub_.get(), std::chrono::hours(1));
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  const std::string busy = "access cannot be checked now: too many checks; try again later";

  Device strangerDev = NewDevice();
  Caller stranger(strangerDev, ownerDev_.key.Public, owner.addr());
  EXPECT_EQ(Outcome(stranger.Stat("guess-0", "s1")), "no access");
  EXPECT_EQ(Outcome(stranger.Stat("guess-0", "s1")), "no access") << "a refusal is remembered";
  EXPECT_EQ(fake_.calls.load(), 1);
  for (int i = 1; i <= 50; i++) EXPECT_EQ(Outcome(stranger.Stat("guess-" + std::to_string(i), "s1")), busy);
  EXPECT_EQ(fake_.calls.load(), 1) << "a key refused once is not checked again for a while";
  EXPECT_EQ(cache.refusedCount(), 1u);

  // Bob's ticket names his key; he gets in, and a refusal later does not
  // cost him his checks.
  Caller bob(bobDev_, ownerDev_.key.Public, owner.addr());
  EXPECT_EQ(Outcome(bob.Stat("good", "s1")), "ok");
  EXPECT_EQ(Outcome(bob.Stat("stale", "s1")), "no access");
  EXPECT_EQ(Outcome(bob.Stat("stale-too", "s1")), "no access");
  EXPECT_EQ(fake_.calls.load(), 4);
}

// A server that stops answering holds at most a few of the connection's
// streams; callers past them are told to try later instead of queueing
// behind them, and each check ends at its deadline.
TEST_F(FakeServerTest, ChecksOfASilentServerAreFewAndEnd) {
  const std::string busy = "access cannot be checked now: too many checks; try again later";
  CheckLimits lim;
  lim.atOnce = 2;
  lim.wait = std::chrono::milliseconds(100);
  lim.deadline = std::chrono::seconds(60);
  ticketCache cache(stub_.get(), std::chrono::hours(1), lim);
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  Silent(true);
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 6; i++) {
    callers.emplace_back([&, i] {
      Device d = NewDevice();
      Caller c(d, ownerDev_.key.Public, owner.addr());
      std::string o = Outcome(c.Stat("t" + std::to_string(i), "s1"));
      std::lock_guard<std::mutex> l(mu);
      outcomes.push_back(o);
    });
  }
  // Two checks wait on the server; the other four are turned away.
  bool four = WaitUntil(30000, [&] {
    std::lock_guard<std::mutex> l(mu);
    return outcomes.size() == 4;
  });
  EXPECT_TRUE(four) << "callers past the two in flight were not answered";
  EXPECT_TRUE(WaitUntil(30000, [&] { return fake_.inFlight.load() == 2; })) << fake_.inFlight.load() << " in flight";
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), busy), 4);
  }
  Silent(false);
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake_.most.load(), 2) << "no more than two checks at once";
  // Their grant names Bob's key, not theirs.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "no access"), 2);

  lim.deadline = std::chrono::milliseconds(300);
  ticketCache quick(stub_.get(), std::chrono::hours(1), lim);
  Owner quickOwner(ownerDev_, {{"s1", "s1", dir_}}, &quick);
  Caller bob(bobDev_, ownerDev_.key.Public, quickOwner.addr());
  Silent(true);
  EXPECT_EQ(Outcome(bob.Stat("t", "s1")), "access cannot be checked now: central server unreachable");
  EXPECT_EQ(quick.refusedCount(), 0u) << "an unanswered check is no refusal";
  Silent(false);
  EXPECT_EQ(Outcome(bob.Stat("t", "s1")), "ok");
}

// A stranger with a new key for every connection, all from one address:
// each key is new to the gate per key, but the address pays for them all.
// Friends who had a grant before, behind that address or another, are
// checked as before, and so is a new friend from another address.
TEST_F(FakeServerTest, FreshKeysFromOneAddressCannotKeepFriendsFromBeingChecked) {
  const std::string busy = "access cannot be checked now: too many checks; try again later";
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.refuse = true;  // every token but those granted below
  }
  Device dave = NewDevice(), erin = NewDevice(), frank = NewDevice();
  for (const char* t : {"bob-1", "bob-2"}) GrantTo(t, bobDev_);
  for (const char* t : {"dave-1", "dave-2"}) GrantTo(t, dave);
  GrantTo("erin-1", erin);
  GrantTo("frank-1", frank);
  CheckLimits lim;
  lim.perSource.refill = std::chrono::hours(1);  // no address earns a check back during the test
  ticketCache cache(stub_.get(), std::chrono::hours(1), lim);
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache, true);
  const std::string& pub = ownerDev_.key.Public;
  // Bob comes from the strangers' address, Dave from another.
  Caller bob(bobDev_, pub, owner.addr()), daves(dave, pub, owner.addr6());
  ASSERT_EQ(Outcome(bob.Stat("bob-1", "s1")), "ok");
  ASSERT_EQ(Outcome(daves.Stat("dave-1", "s1")), "ok");
  ASSERT_EQ(fake_.calls.load(), 2);

  std::map<std::string, int> outcomes;
  for (int i = 0; i < 40; i++) {
    Device d = NewDevice();
    Caller stranger(d, pub, owner.addr());
    outcomes[Outcome(stranger.Stat("guess-" + std::to_string(i), "s1"))]++;
  }
  // Bob's first check took one of the address's 32; a refusal takes three,
  // so eleven strangers' checks reach the server and the rest are told to
  // try later.
  EXPECT_EQ(fake_.calls.load(), 2 + 11);
  EXPECT_EQ(outcomes["no access"], 11);
  EXPECT_EQ(outcomes[busy], 29);

  struct Row {
    const Device* who;
    std::string addr, token, want;
  };
  const Row rows[] = {
      {&bobDev_, owner.addr(), "bob-2", "ok"},  // granted before, behind the strangers' address
      {&dave, owner.addr6(), "dave-2", "ok"},   // granted before, from another address
      {&erin, owner.addr6(), "erin-1", "ok"},   // new, from another address
      {&frank, owner.addr(), "frank-1", busy},  // new, behind the strangers' address: waits for it
  };
  for (const Row& r : rows) {
    Caller c(*r.who, pub, r.addr);
    EXPECT_EQ(Outcome(c.Stat(r.token, "s1")), r.want) << r.token;
  }
  EXPECT_EQ(fake_.calls.load(), 2 + 11 + 3);
}

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  std::function<ticketCache::Clock::time_point()> Now() {
    return [this] {
      std::lock_guard<std::mutex> l(mu_);
      return base_ + ahead_;
    };
  }
  void Advance(std::chrono::seconds by) {
    std::lock_guard<std::mutex> l(mu_);
    ahead_ += by;
  }

 private:
  std::mutex mu_;
  ticketCache::Clock::time_point base_ = ticketCache::Clock::now();
  std::chrono::seconds ahead_{0};
};

// n Stats of token at once over c, by outcome.
std::map<std::string, int> StatsAtOnce(Caller& c, const std::string& token, int n) {
  std::mutex mu;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> calls;
  for (int i = 0; i < n; i++) {
    calls.emplace_back([&] {
      std::string o = Outcome(c.Stat(token, "s1"));
      std::lock_guard<std::mutex> l(mu);
      outcomes[o]++;
    });
  }
  for (auto& t : calls) t.join();
  return outcomes;
}

// A ticket in use is checked again before its entry ends, in the
// background: its calls neither wait for that nor are refused while the
// server takes its time, and once the entry has ended they wait for the
// one check in flight instead of each making its own.
TEST_F(FakeServerTest, RenewalNeverHoldsUpOrRefusesTheTicketsCalls) {
  CheckLimits lim;
  lim.wait = std::chrono::seconds(60);
  lim.deadline = std::chrono::seconds(60);
  ticketCache cache(stub_.get(), std::chrono::seconds(60), lim);
  ManualClock clock;
  cache.SetClock(clock.Now());
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  Caller bob(bobDev_, ownerDev_.key.Public, owner.addr());
  ASSERT_EQ(Outcome(bob.Stat("t", "s1")), "ok");
  ASSERT_EQ(fake_.calls.load(), 1);

  Silent(true);
  clock.Advance(std::chrono::seconds(50));
  EXPECT_EQ(StatsAtOnce(bob, "t", 16), (std::map<std::string, int>{{"ok", 16}}));
  EXPECT_TRUE(WaitUntil(30000, [&] { return fake_.inFlight.load() == 1; })) << "no renewal reached the server";
  EXPECT_EQ(fake_.calls.load(), 2);

  clock.Advance(std::chrono::seconds(11));  // the entry has ended; the renewal is still out
  std::map<std::string, int> late;
  std::thread calls([&] { late = StatsAtOnce(bob, "t", 16); });
  EXPECT_TRUE(WaitUntil(30000, [&] { return cache.followerCount() == 16; }))
      << cache.followerCount() << " calls wait for the renewal";
  EXPECT_EQ(fake_.calls.load(), 2) << "a call checked on its own";
  Silent(false);
  calls.join();
  EXPECT_EQ(late, (std::map<std::string, int>{{"ok", 16}}));
  EXPECT_EQ(fake_.calls.load(), 2);

  // A renewal that finds the grant gone ends it at once.
  Refuse(true);
  clock.Advance(std::chrono::seconds(41));
  EXPECT_TRUE(WaitUntil(30000, [&] { return Outcome(bob.Stat("t", "s1")) == "no access"; }));
}

// Strangers with a new key for every connection, from six addresses, fill
// every place the checks have while the server holds theirs. A new
// friend from an address of his own is not turned away: his check takes
// the place of the least deserving stranger in the queue, and goes as soon
// as one of the checks in flight ends.
TEST_F(FakeServerTest, ANewFriendIsCheckedAheadOfStrangersWhoFillTheQueue) {
  Refuse(true);
  Device friendDev = NewDevice();
  GrantTo("friend-1", friendDev);
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.holdOthers = true;
  }
  CheckLimits lim;
  lim.atOnce = 2;
  lim.waiting = 8;
  lim.wait = std::chrono::seconds(60);
  lim.deadline = std::chrono::seconds(60);
  lim.perSource.refill = std::chrono::hours(1);
  ticketCache cache(stub_.get(), std::chrono::hours(1), lim);
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  const std::string& pub = ownerDev_.key.Public;

  std::vector<Device> keys(24);
  std::vector<std::unique_ptr<Caller>> strangers;
  for (size_t i = 0; i < keys.size(); i++) {
    keys[i] = NewDevice();
    owner.ComeFrom("198.51.100." + std::to_string(i % 6 + 1) + ":4000");
    strangers.push_back(std::make_unique<Caller>(keys[i], pub, owner.addr()));
  }
  std::mutex mu;
  size_t answered = 0;
  std::vector<std::thread> calls;
  for (size_t i = 0; i < strangers.size(); i++) {
    calls.emplace_back([&, i] {
      (void)strangers[i]->Stat("guess-" + std::to_string(i), "s1");
      std::lock_guard<std::mutex> l(mu);
      answered++;
    });
  }
  // However the test ends, the held checks are let go and their calls end.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } letGo{[&] {
    {
      std::lock_guard<std::mutex> l(fake_.mu);
      fake_.holdOthers = false;
    }
    fake_.cv.notify_all();
    for (auto& t : calls) t.join();
  }};
  auto settled = [&](size_t want) {
    return WaitUntil(30000, [&] {
      std::lock_guard<std::mutex> l(mu);
      std::lock_guard<std::mutex> f(fake_.mu);
      return fake_.held == 2 && cache.waitingCount() == 8 && answered == want;
    });
  };
  // Two checks at the server, eight waiting, the other 14 told to try later.
  ASSERT_TRUE(settled(14)) << answered << " answered, " << cache.waitingCount() << " waiting";

  owner.ComeFrom("203.0.113.9:4000");
  Caller newFriend(friendDev, pub, owner.addr());
  std::string got;
  std::thread mine([&] { got = Outcome(newFriend.Stat("friend-1", "s1")); });
  EXPECT_TRUE(settled(15)) << "the friend's check did not take a stranger's place";
  {
    std::lock_guard<std::mutex> l(fake_.mu);
    fake_.letGo = 1;
  }
  fake_.cv.notify_all();
  mine.join();
  EXPECT_EQ(got, "ok");
}

void WriteFile(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Two friends' accounts, two devices each, hold every call and every reply
// byte they may with replies they never take; a third friend's Stat, Open
// and small Read are served all the same.
TEST_F(FakeServerTest, TwoAccountsHoldingCallsAndRepliesLeaveAThirdServed) {
  WriteFile(dir_ + "/big", 8 << 20);
  WriteFile(dir_ + "/small", 6);
  ticketCache cache(stub_.get(), std::chrono::hours(1));
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  const std::string& pub = ownerDev_.key.Public;
  const std::string later = "too many calls at once; try again later";
  struct Holder {
    Device dev = NewDevice();
    std::string token;
    std::shared_ptr<Valve> valve = std::make_shared<Valve>();
    std::unique_ptr<Caller> held, probe;
  };
  std::vector<Holder> holders(4);
  for (size_t i = 0; i < holders.size(); i++) {
    Holder& h = holders[i];
    h.token = "t" + std::to_string(i);
    GrantTo(h.token, h.dev, i < 2 ? "ann" : "ben");
    owner.ValveNext(h.valve);
    h.held = std::make_unique<Caller>(h.dev, pub, owner.addr());
    h.probe = std::make_unique<Caller>(h.dev, pub, owner.addr());
  }
  {
    Caller::Pending pending;
    for (Holder& h : holders) {
      grpc::Status st;
      uint64_t big = h.held->Open(h.token, "s1", "big", &st);
      ASSERT_TRUE(st.ok()) << st.error_message();
      h.valve->Set(true);
      for (int i = 0; i < 40; i++) h.held->ReadLater(pending, h.token, big, 1 << 20);
    }
    for (Holder& h : holders) {
      std::string last;
      EXPECT_TRUE(WaitUntil(30000, [&] { return (last = Outcome(h.probe->Stat(h.token, "s1"))) == later; }))
          << h.token << " never held all it may: " << last;
    }
    Device catDev = NewDevice();
    GrantTo("cat", catDev, "cat");
    Caller cat(catDev, pub, owner.addr());
    EXPECT_EQ(Outcome(cat.Stat("cat", "s1")), "ok");
    grpc::Status st;
    uint64_t small = cat.Open("cat", "s1", "small", &st);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::string data;
    EXPECT_EQ(Outcome(cat.Read("cat", small, 6, &data)), "ok");
    EXPECT_EQ(data, "xxxxxx");
    for (Holder& h : holders) h.valve->Set(false);
  }
}

// A device's calls fill its place at the owner; its Close still closes,
// and the handle it let go of is another's to open.
TEST_F(FakeServerTest, CloseIsNeverRefusedForLoadAndLetsGoOfTheHandle) {
  WriteFile(dir_ + "/big", 8 << 20);
  WriteFile(dir_ + "/small", 6);
  ticketCache cache(stub_.get(), std::chrono::hours(1));
  Owner owner(ownerDev_, {{"s1", "s1", dir_}}, &cache);
  localfs::Limits l;
  l.handles = {0, 0, 2};
  owner.Limit(l);
  const std::string& pub = ownerDev_.key.Public;
  Device dan = NewDevice(), eve = NewDevice();
  GrantTo("dan", dan);
  GrantTo("eve", eve);
  auto valve = std::make_shared<Valve>();
  owner.ValveNext(valve);
  Caller busy(dan, pub, owner.addr());
  Caller probe(dan, pub, owner.addr()), other(eve, pub, owner.addr());
  grpc::Status st;
  uint64_t small = busy.Open("dan", "s1", "small", &st), big = busy.Open("dan", "s1", "big", &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  other.Open("eve", "s1", "small", &st);
  ASSERT_EQ(st.error_message(), "too many open handles on this computer (at most 2)");
  {
    Caller::Pending pending;
    valve->Set(true);
    for (int i = 0; i < 40; i++) busy.ReadLater(pending, "dan", big, 1 << 20);
    EXPECT_TRUE(WaitUntil(30000, [&] { return Outcome(probe.Stat("dan", "s1")) == "too many calls at once; try again later"; }))
        << "dan's calls never filled his place";
    busy.CloseLater(pending, "dan", small);
    EXPECT_TRUE(WaitUntil(30000, [&] {
      other.Open("eve", "s1", "small", &st);
      return st.ok();
    })) << st.error_message();
    valve->Set(false);
  }
}

// What a call's carrier says of where it came from names its source.
TEST(CheckSource, ByHostPrefixOrRelayingAccount) {
  struct Row {
    std::string remote, name;
    bool shared;
  };
  const Row rows[] = {
      {"203.0.113.7:4000", "host 203.0.113.7", false},
      {"[::ffff:203.0.113.7]:4000", "host 203.0.113.7", false},
      {"[2001:db8:1:2:aaaa::1]:4000", "host 2001:db8:1:2::/64", false},
      {"[2001:db8:1:2:bbbb::9]:5000", "host 2001:db8:1:2::/64", false},  // the same household
      {"[2001:db8:1:3::1]:4000", "host 2001:db8:1:3::/64", false},
      {"relay/0123abcd", "account 0123abcd", false},
      {"relay", "relayed", true},
      {"relay/", "relayed", true},
      {"pipe", "relayed", true},
  };
  for (const Row& r : rows) {
    checkSource s = sourceOf(r.remote);
    EXPECT_EQ(s.name, r.name) << r.remote;
    EXPECT_EQ(s.shared, r.shared) << r.remote;
  }
}

}  // namespace
}  // namespace kelpa::daemon
