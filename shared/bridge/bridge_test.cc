// The bridge end to end: real gRPC calls of the FileSystem service inside
// TLS over TCP sockets and over in-memory pipes.
#include "shared/bridge/bridge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "shared/bridge/pipe.h"
#include "shared/pb/fs_server.h"
#include "shared/tcpconn/tcpconn.h"

namespace kelpa::bridge {
namespace {

using namespace std::chrono_literals;

// Two lowercase digits per byte, high nibble first, so the key a handler reports can be compared
// with a device's Public key.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The bytes depend only on the index, so either end can rebuild the expected data for any
  // length. For example, i = 1 gives 31, and i = 512 gives 15872 ^ 1, whose low byte is 0x01.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31) ^ (i >> 9));
  return s;
}

struct Device {
  identity::KeyPair key;
  tlsutil::Certificate cert;
};

// Each fixture makes two fresh devices; the certificate comes from the generated key pair.
Device NewDevice() {
  auto kp = identity::Generate();
  auto cert = tlsutil::CertFromKey(*kp);
  EXPECT_TRUE(cert.ok());
  return {*kp, *cert};
}

// The service the tests call: it reports the caller's key and token, moves
// large payloads, and has one call (Stat) that waits until released or
// cancelled.
class TestFs : public v1::UnimplementedFileSystemServer {
 public:
  // Reports what the bridge attached to the call: the connection id and remote address, the
  // caller's key as the share name ("none" when there is none), and any x-access-token as the
  // share id.
  grpc::Status ListShares(grpc::ServerContext* ctx, const v1::ListSharesRequest*, v1::ListSharesResponse* resp) override {
    calls++;
    tlsutil::PeerConn pc = tlsutil::PeerConnFromContext(*ctx);
    lastConn = pc.id;
    {
      std::lock_guard<std::mutex> l(mu);
      lastRemote = pc.remote;
    }
    auto pub = tlsutil::PeerPubFromContext(*ctx);
    auto* share = resp->add_shares();
    share->set_name(pub ? Hex(*pub) : "none");
    auto tok = ctx->client_metadata().find("x-access-token");
    // Metadata values are length-delimited views, so they are copied by data and size.
    if (tok != ctx->client_metadata().end()) share->set_share_id(std::string(tok->second.data(), tok->second.size()));
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext*, const v1::ReadRequest* req, v1::ReadResponse* resp) override {
    calls++;
    resp->set_data(Pattern(static_cast<size_t>(req->length())));
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext*, const v1::WriteRequest* req, v1::WriteResponse* resp) override {
    calls++;
    bool intact = req->data() == Pattern(req->data().size());
    // A written count of -1 tells the client that the payload arrived altered.
    resp->set_written(intact ? static_cast<int32_t>(req->data().size()) : -1);
    return grpc::Status::OK;
  }
  // Blocks until Release or until gRPC cancels the call. Polling every 5 ms is needed because a
  // cancellation does not signal cv.
  grpc::Status Stat(grpc::ServerContext* ctx, const v1::StatRequest*, v1::StatResponse*) override {
    calls++;
    std::unique_lock<std::mutex> l(mu);
    entered++;
    cv.notify_all();
    while (!released && !ctx->IsCancelled()) cv.wait_for(l, 5ms);
    // A cancelled call is counted and announced so that tests can wait for the server side to have
    // seen the end of its connection.
    if (!released) {
      cancelled++;
      cv.notify_all();
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    return grpc::Status::OK;
  }

  // Counts are cumulative over the fixture's life, so a second waiting call needs n == 2.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered >= n; });
  }
  bool WaitCancelled(int n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return cancelled >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }

  std::atomic<int> calls{0};
  // Atomic because handlers on gRPC threads write it while the test thread reads it after the call
  // returns.
  std::atomic<uint64_t> lastConn{0};  // connection id of the last ListShares
  std::string lastRemote;             // and its carrier's remote address; guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, cancelled = 0;
  bool released = false;
};

// The ids the server reported as ended.
struct EndedConns {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> ids;
  // Called from conn_ended on the server's connection thread, so it locks and wakes any waiter.
  void Add(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    ids.insert(id);
    cv.notify_all();
  }
  bool WaitFor(uint64_t id, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return ids.count(id) > 0; });
  }
  bool Has(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    return ids.count(id) > 0;
  }
};

// A connection whose carrier the test can cut or silence.
struct TapControl {
  std::mutex mu;
  // Cleared by ~Tap under mu, so Cut never touches a carrier that is gone; a null here also shows
  // the Tap has been destroyed.
  Conn* inner = nullptr;
  // While set, the carrier swallows traffic both ways without reporting an error, like a link that
  // has gone silent.
  std::atomic<bool> frozen{false};
  void Cut() {
    std::lock_guard<std::mutex> l(mu);
    if (inner) (void)inner->Close();  // the cut itself is what the test wants
  }

  // While held, closing the carrier waits until let go (at most 30 s), as
  // a QUIC close waits for its acknowledgements.
  void HoldClose(bool hold) {
    std::lock_guard<std::mutex> l(closeMu);
    holdClose = hold;
    closeCv.notify_all();
  }
  bool WaitClosing(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(closeMu);
    return closeCv.wait_for(l, limit, [&] { return closing; });
  }
  bool StillClosing() {
    std::lock_guard<std::mutex> l(closeMu);
    return closing && !closed;
  }
  // Runs at the start of Tap::Close. It marks closing, blocks while the test holds the close (up
  // to 30 s), then marks closed before the real close happens.
  void Closing() {
    std::unique_lock<std::mutex> l(closeMu);
    closing = true;
    closeCv.notify_all();
    closeCv.wait_for(l, 30s, [&] { return !holdClose; });
    closed = true;
  }
  std::mutex closeMu;
  std::condition_variable closeCv;
  bool holdClose = false, closing = false, closed = false;  // guarded by closeMu
};

class Tap : public Conn {
 public:
  Tap(ConnPtr inner, std::shared_ptr<TapControl> ctl) : inner_(std::move(inner)), ctl_(std::move(ctl)) {
    std::lock_guard<std::mutex> l(ctl_->mu);
    ctl_->inner = inner_.get();
  }
  ~Tap() override {
    std::lock_guard<std::mutex> l(ctl_->mu);
    ctl_->inner = nullptr;
  }
  Result<size_t> Read(void* b, size_t n) override {
    for (;;) {
      auto r = inner_->Read(b, n);
      // Data read while frozen is thrown away and reading goes on, so the reader blocks as if
      // nothing had arrived.
      if (!r.ok() || !ctl_->frozen) return r;  // frozen: what arrives is lost
    }
  }
  Result<size_t> Write(const void* b, size_t n) override {
    // Reports the whole buffer as written so the sender notices nothing.
    if (ctl_->frozen) return n;
    return inner_->Write(b, n);
  }
  Status Close() override {
    ctl_->Closing();
    return inner_->Close();
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  std::shared_ptr<TapControl> ctl_;
};

// Wraps every accepted connection in a Tap.
class TapListener : public Listener {
 public:
  explicit TapListener(std::unique_ptr<tcpconn::TcpListener> l) : l_(std::move(l)) {}
  Result<ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c.ok()) return c;
    auto ctl = std::make_shared<TapControl>();
    {
      std::lock_guard<std::mutex> g(mu);
      taps.push_back(ctl);
    }
    return ConnPtr(new Tap(std::move(*c), ctl));
  }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }
  std::string DialAddr() const { return "127.0.0.1:" + std::to_string(l_->Port()); }

  std::mutex mu;
  std::vector<std::shared_ptr<TapControl>> taps;

 private:
  std::unique_ptr<tcpconn::TcpListener> l_;
};

// One running bridge server reachable over the carrier under test.
struct Running {
  std::unique_ptr<Server> srv;
  std::unique_ptr<TapListener> lis;  // TCP only
  std::thread serve;
  // Written by the serve thread and read only after that thread is joined.
  Status served;
  std::vector<std::shared_ptr<TapControl>> pipe_taps;

  Result<ConnPtr> TryDial() {
    // A pipe cannot fail to be made, so the pipe carrier always goes through Dial.
    if (lis) return tcpconn::Dial(Context::Background(), lis->DialAddr());
    return Dial();
  }
  ConnPtr Dial() {
    if (lis) {
      auto c = TryDial();
      EXPECT_TRUE(c.ok()) << c.status().message();
      // On a failed TCP dial, the failure is already recorded, and a pipe end is returned so the
      // caller still has a connection to fail on.
      return c.ok() ? std::move(*c) : Pipe().first;
    }
    auto [client, server] = Pipe();
    auto ctl = std::make_shared<TapControl>();
    pipe_taps.push_back(ctl);
    // With pipes there is no listener: the server end is wrapped in a Tap and handed straight to
    // ServeConn.
    srv->ServeConn(ConnPtr(new Tap(std::move(server), ctl)));
    return std::move(client);
  }
  // The server side of the last connection made.
  std::shared_ptr<TapControl> LastServerSide() {
    if (!lis) return pipe_taps.back();
    // Accept runs on the serve thread, so the Tap for a fresh TCP connection may not exist yet;
    // polling every 1 ms waits for it.
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lis->mu);
        if (!lis->taps.empty()) return lis->taps.back();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Running() {
    // Shutdown closes the listener, which makes Serve return so the thread can be joined.
    srv->Shutdown();
    if (serve.joinable()) serve.join();
  }
};

class BridgeTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Running> StartServer(const tlsutil::Certificate& cert,
                                       std::chrono::milliseconds handshake_timeout = 120s,
                                       std::chrono::milliseconds keepalive_time = 60s,
                                       const std::function<void(ServerOptions&)>& more = nullptr) {
    auto tls = tlsutil::ServerConfig(cert);
    EXPECT_TRUE(tls.ok());
    ServerOptions opts;
    // more runs first, so it can only set fields that the lines below leave alone; services, tls,
    // the timeouts and conn_ended are always overwritten.
    if (more) more(opts);
    opts.services = {&fs_};
    opts.tls = *tls;
    opts.handshake_timeout = handshake_timeout;
    opts.keepalive_time = keepalive_time;
    // The ping timeout is twice the ping interval, capped at 20 s: 200 ms gives 400 ms, and 60 s
    // gives 20 s.
    opts.keepalive_timeout = std::min<std::chrono::milliseconds>(keepalive_time * 2, 20s);
    opts.conn_ended = [this](uint64_t id) { ended_.Add(id); };
    auto srv = Server::Start(std::move(opts));
    EXPECT_TRUE(srv.ok()) << srv.status().message();
    auto r = std::make_unique<Running>();
    r->srv = std::move(*srv);
    if (GetParam() == "tcp") {
      auto lis = tcpconn::Listen("127.0.0.1:0");
      EXPECT_TRUE(lis.ok());
      r->lis = std::make_unique<TapListener>(std::move(*lis));
      // The raw pointer stays valid because ~Running joins this thread before the Running is
      // destroyed.
      r->serve = std::thread([r = r.get()] { r->served = r->srv->Serve(*r->lis); });
    }
    return r;
  }

  Result<std::unique_ptr<ClientConn>> ConnectTo(Running& r, const Device& me, const std::string& expect,
                                                ClientOptions opts = {}) {
    // The client accepts only a server whose key matches expect.
    auto tls = tlsutil::ClientConfig(me.cert, expect);
    EXPECT_TRUE(tls.ok());
    return Connect(Context::Background(), r.Dial(), *tls, std::move(opts));
  }

  // ListShares through cc: the caller's key as the handler saw it.
  static grpc::Status List(ClientConn& cc, std::string* seen, std::string* token = nullptr) {
    auto stub = v1::FileSystem::NewStub(cc.Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    v1::ListSharesResponse resp;
    grpc::Status s = stub->ListShares(&ctx, v1::ListSharesRequest(), &resp);
    // seen and token are filled only on success with exactly one share, so they keep their old
    // values otherwise.
    if (s.ok() && resp.shares_size() == 1) {
      if (seen) *seen = resp.shares(0).name();
      if (token) *token = resp.shares(0).share_id();
    }
    return s;
  }

  TestFs fs_;
  EndedConns ended_;
  // Initialised per test, since gtest builds a new fixture for each test.
  Device owner_ = NewDevice(), consumer_ = NewDevice();
};

TEST_P(BridgeTest, PinnedCallSucceedsAndTheHandlerSeesTheCallersKey) {
  auto r = StartServer(owner_.cert);
  Device other = NewDevice();
  auto a = ConnectTo(*r, consumer_, owner_.key.Public);
  auto b = ConnectTo(*r, other, owner_.key.Public);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_TRUE(b.ok()) << b.status().message();
  // Interleaved calls on two connections each see their own caller.
  for (int i = 0; i < 3; i++) {
    std::string seen_a, seen_b;
    ASSERT_TRUE(List(**a, &seen_a).ok());
    ASSERT_TRUE(List(**b, &seen_b).ok());
    EXPECT_EQ(seen_a, Hex(consumer_.key.Public));
    EXPECT_EQ(seen_b, Hex(other.key.Public));
  }
  // The handler also sees where the carrier came from.
  std::lock_guard<std::mutex> l(fs_.mu);
  // A TCP carrier reports a loopback host, while a pipe's remote address names no host at all.
  EXPECT_EQ(bridge::SourceHost(fs_.lastRemote), GetParam() == "tcp" ? "127.0.0.1" : "") << fs_.lastRemote;
}

TEST_P(BridgeTest, AnEndedConnectionIsReportedByTheIdItsCallsSaw) {
  auto r = StartServer(owner_.cert);
  auto a = ConnectTo(*r, consumer_, owner_.key.Public);
  auto b = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_TRUE(b.ok()) << b.status().message();
  ASSERT_TRUE(List(**a, nullptr).ok());
  // lastConn is read only after List has returned, by which time the handler has stored this
  // connection's id.
  uint64_t id_a = fs_.lastConn;
  ASSERT_TRUE(List(**b, nullptr).ok());
  uint64_t id_b = fs_.lastConn;
  EXPECT_NE(id_a, 0u);
  EXPECT_NE(id_a, id_b);
  (*a)->Close();
  // The id reported as ended is the same PeerConn id that the connection's calls saw.
  EXPECT_TRUE(ended_.WaitFor(id_a, 30s)) << "the closed connection was never reported";
  EXPECT_FALSE(ended_.Has(id_b));
  // The other connection is still served, and it keeps its id.
  ASSERT_TRUE(List(**b, nullptr).ok());
  EXPECT_EQ(fs_.lastConn, id_b);
  // A new connection never gets the id of one that ended.
  auto c = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(List(**c, nullptr).ok());
  EXPECT_NE(fs_.lastConn, id_a);
}

TEST_P(BridgeTest, RefusedOwnerKeysFailTheHandshakeWithTheVerifiersText) {
  auto r = StartServer(owner_.cert);
  const std::string kMismatch = "tls handshake: tlsutil: peer key does not match expected device key";
  // Each expected key in the list is refused with the same verifier text and an UNAVAILABLE code.
  for (const std::string& expect : {NewDevice().key.Public, std::string()}) {
    auto cc = ConnectTo(*r, consumer_, expect);
    ASSERT_FALSE(cc.ok());
    EXPECT_EQ(cc.status().message(), kMismatch);
    EXPECT_EQ(cc.status().code(), Code::kUnavailable);
  }
  // No handler runs for a refused handshake.
  EXPECT_EQ(fs_.calls, 0);
}

TEST_P(BridgeTest, AnOwnerWithAnEcdsaCertificateIsRefused) {
  // A P-256 key gives a certificate that is well formed but is not Ed25519, which the client's
  // check refuses.
  std::shared_ptr<EVP_PKEY> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::time_t now = std::time(nullptr);
  auto cert = tlsutil::SelfSigned(ec.get(), now - 60, now + 3600);
  ASSERT_TRUE(cert.ok());
  auto r = StartServer(*cert);
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_FALSE(cc.ok());
  EXPECT_EQ(cc.status().message(), "tls handshake: tlsutil: peer key is not ed25519");
}

TEST_P(BridgeTest, CertificatesWithDatesLongPastAreAccepted) {
  std::time_t now = std::time(nullptr);
  auto old = [&](const identity::KeyPair& kp) {
    // The certificate is rebuilt from the first 32 bytes of the device's private key, so the peer
    // key still matches the pinned one.
    std::shared_ptr<EVP_PKEY> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                             reinterpret_cast<const unsigned char*>(kp.Private.data()), 32),
                                EVP_PKEY_free);
    // The certificate's whole validity lies in the past, from about 30 to 20 years ago (365 ×
    // 86400 = 31,536,000 s per year); the handshake must still pass.
    auto c = tlsutil::SelfSigned(k.get(), now - 30 * 365 * 86400L, now - 20 * 365 * 86400L);
    EXPECT_TRUE(c.ok());
    return *c;
  };
  auto r = StartServer(old(owner_.key));
  Device me{consumer_.key, old(consumer_.key)};
  auto cc = ConnectTo(*r, me, owner_.key.Public);
  ASSERT_TRUE(cc.ok()) << cc.status().message();
  std::string seen;
  ASSERT_TRUE(List(**cc, &seen).ok());
  EXPECT_EQ(seen, Hex(consumer_.key.Public));
}

// A context of our own making for clients that break the rules.
tlsutil::Config RawClient(const tlsutil::Certificate* cert, int max_version) {
  // A context with no peer verification, an optional maximum version and an optional certificate,
  // for clients that do not follow the bridge's rules.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  if (cert) {
    SSL_CTX_use_certificate(ctx.get(), cert->leaf.get());
    SSL_CTX_use_PrivateKey(ctx.get(), cert->key.get());
  }
  return tlsutil::Config{ctx, false};
}

TEST_P(BridgeTest, AClientWithoutACertificateGetsNoCallThrough) {
  auto r = StartServer(owner_.cert);
  // In TLS 1.3 the client finishes first, so the refusal may only show at
  // the first call.
  auto cc = Connect(Context::Background(), r->Dial(), RawClient(nullptr, 0));
  // If the handshake appears to succeed, the server's refusal must still show at the first call.
  if (cc.ok()) {
    grpc::Status s = List(**cc, nullptr);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  }
  EXPECT_EQ(fs_.calls, 0);
}

TEST_P(BridgeTest, OlderTlsVersionsAreRefused) {
  auto r = StartServer(owner_.cert);
  // Capping the client at TLS 1.2 must fail, because the bridge runs TLS 1.3.
  auto cc = Connect(Context::Background(), r->Dial(), RawClient(&consumer_.cert, TLS1_2_VERSION));
  ASSERT_FALSE(cc.ok());
  // rfind(..., 0) == 0 checks that the message starts with the handshake prefix.
  EXPECT_EQ(cc.status().message().rfind("tls handshake: ", 0), 0u) << cc.status().message();
}

TEST_P(BridgeTest, SixteenMebibytesPassBothWays) {
  auto r = StartServer(owner_.cert);
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(cc.ok()) << cc.status().message();
  auto stub = v1::FileSystem::NewStub((*cc)->Channel());
  // 16 MiB (16,777,216 bytes) each way, well under the 64 MiB kMaxMessage limit.
  const int kSize = 16 << 20;
  {
    grpc::ClientContext ctx;
    v1::WriteRequest req;
    req.set_data(Pattern(kSize));
    v1::WriteResponse resp;
    grpc::Status s = stub->Write(&ctx, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.written(), kSize);
  }
  {
    grpc::ClientContext ctx;
    v1::ReadRequest req;
    req.set_length(kSize);
    v1::ReadResponse resp;
    grpc::Status s = stub->Read(&ctx, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // A plain comparison avoids printing 16 MiB of bytes if it fails.
    EXPECT_TRUE(resp.data() == Pattern(kSize));
  }
}

TEST_P(BridgeTest, InterceptorsAddMetadataToEveryCall) {
  // A caller-supplied interceptor, as the mounts add their access token.
  class TokenInterceptor : public grpc::experimental::Interceptor {
   public:
    void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
      // Adds the token only at the hook before initial metadata is sent. Proceed must run at every
      // hook, or the call never moves on.
      if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA))
        m->GetSendInitialMetadata()->insert({"x-access-token", "tok-1"});
      m->Proceed();
    }
  };
  class Factory : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
      // A new interceptor for each call; gRPC takes ownership of it.
      return new TokenInterceptor;
    }
  };
  auto r = StartServer(owner_.cert);
  ClientOptions opts;
  opts.interceptors.push_back(std::make_unique<Factory>());
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public, std::move(opts));
  ASSERT_TRUE(cc.ok()) << cc.status().message();
  std::string token;
  ASSERT_TRUE(List(**cc, nullptr, &token).ok());
  EXPECT_EQ(token, "tok-1");
}

// Runs Stat (which waits on the server) in the background.
std::future<grpc::Status> WaitingCall(ClientConn& cc) {
  auto channel = cc.Channel();
  // Capturing the channel by value lets the call run without any reference to cc itself.
  return std::async(std::launch::async, [channel] {
    auto stub = v1::FileSystem::NewStub(channel);
    grpc::ClientContext ctx;
    // The 60 s deadline outlasts every wait the tests put on these calls, so an error seen here
    // comes from the connection ending.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    v1::StatResponse resp;
    return stub->Stat(&ctx, v1::StatRequest(), &resp);
  });
}

TEST_P(BridgeTest, ClosingEitherEndEndsTheOthersCalls) {
  auto r = StartServer(owner_.cert);
  for (bool client_side : {true, false}) {
    SCOPED_TRACE(client_side ? "client closes" : "server's carrier ends");
    // entered and cancelled are never reset, so the second round's call is the second one counted.
    int n = client_side ? 1 : 2;
    auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
    ASSERT_TRUE(cc.ok());
    auto call = WaitingCall(**cc);
    fs_.WaitEntered(n);
    if (client_side)
      (*cc)->Close();
    else
      r->LastServerSide()->Cut();
    grpc::Status s = call.get();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
    EXPECT_TRUE(fs_.WaitCancelled(n, 30s));
    // The channel stays dead: it never reconnects.
    EXPECT_EQ(List(**cc, nullptr).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

TEST_P(BridgeTest, KeepAliveNoticesASilentCarrier) {
  auto r = StartServer(owner_.cert);
  auto ctl = std::make_shared<TapControl>();
  auto tls = tlsutil::ClientConfig(consumer_.cert, owner_.key.Public);
  ClientOptions opts;
  opts.keepalive_time = 200ms;
  opts.keepalive_timeout = 500ms;
  // The Tap sits on the client's side of the carrier, so freezing it silences the client while
  // leaving the server's end open.
  auto cc = Connect(Context::Background(), ConnPtr(new Tap(r->Dial(), ctl)), *tls, std::move(opts));
  ASSERT_TRUE(cc.ok());
  auto call = WaitingCall(**cc);
  fs_.WaitEntered(1);
  // Pings sent every 200 ms get no answer within 500 ms, so the client ends the channel and the
  // waiting call fails.
  ctl->frozen = true;  // nothing gets through, and nothing says so
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Lets the server's Stat return if it is still waiting, so the fixture can be torn down.
  fs_.Release();
}

TEST_P(BridgeTest, TheServerDropsAnIdleClientThatWentSilent) {
  // Server pings go out every 200 ms with a 400 ms timeout. The client's 1-hour interval below
  // means only the server can notice the silence.
  auto r = StartServer(owner_.cert, 120s, 200ms);
  auto ctl = std::make_shared<TapControl>();
  auto tls = tlsutil::ClientConfig(consumer_.cert, owner_.key.Public);
  ClientOptions opts;
  opts.keepalive_time = std::chrono::hours(1);
  auto cc = Connect(Context::Background(), ConnPtr(new Tap(r->Dial(), ctl)), *tls, std::move(opts));
  ASSERT_TRUE(cc.ok());
  ASSERT_TRUE(List(**cc, nullptr).ok());
  ctl->frozen = true;
  // The server's unanswered pings end the connection, and the client's
  // channel learns of it from the carrier's end.
  auto stub = v1::FileSystem::NewStub((*cc)->Channel());
  grpc::StatusCode code = grpc::StatusCode::OK;
  // Up to 100 tries of 200 ms each, about 20 s. Calls time out (DEADLINE_EXCEEDED) until the
  // server's end of the connection reaches the client as UNAVAILABLE.
  for (int i = 0; i < 100 && code != grpc::StatusCode::UNAVAILABLE; i++) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    v1::ListSharesResponse resp;
    code = stub->ListShares(&ctx, v1::ListSharesRequest(), &resp).error_code();
  }
  EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
}

TEST_P(BridgeTest, ShutdownLetsCallsInFlightFinish) {
  auto r = StartServer(owner_.cert);
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(cc.ok());
  auto call = WaitingCall(**cc);
  fs_.WaitEntered(1);
  auto stopping = std::async(std::launch::async, [&] { r->srv->Shutdown(); });
  // Shutdown must still be blocked 100 ms later, because the Stat call is still in flight.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  fs_.Release();
  EXPECT_TRUE(call.get().ok());
  stopping.get();
  if (r->serve.joinable()) r->serve.join();
  // After Shutdown, Serve returns ok rather than the listener's accept error.
  EXPECT_TRUE(r->served.ok()) << r->served.message();
  // Nothing is accepted any more.
  auto conn = r->TryDial();
  if (conn.ok()) {
    auto tls = tlsutil::ClientConfig(consumer_.cert, owner_.key.Public);
    EXPECT_FALSE(Connect(Context::Background(), std::move(*conn), *tls).ok());
  }
}

TEST_P(BridgeTest, AHandshakeThatNeverEndsIsCutOff) {
  // A 200 ms handshake limit; the client below never sends anything.
  auto r = StartServer(owner_.cert, 200ms);
  ConnPtr silent = r->Dial();
  char b;
  auto n = silent->Read(&b, 1);  // the server closes without a word
  EXPECT_FALSE(n.ok());
}

TEST_P(BridgeTest, TheContextBoundsTheClientHandshake) {
  // Nothing answers on the other end of this pipe.
  auto [conn, mute] = Pipe();
  auto tls = tlsutil::ClientConfig(consumer_.cert, owner_.key.Public);
  auto cc = Connect(Context::Background().WithTimeout(100ms), std::move(conn), *tls);
  EXPECT_EQ(cc.status().message(), "context deadline exceeded");
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before use, so Connect fails without waiting.
  cancelled.Cancel();
  auto [conn2, mute2] = Pipe();
  EXPECT_EQ(Connect(cancelled, std::move(conn2), *tls).status().message(), "context canceled");
}

TEST_P(BridgeTest, AClosedClientConnectionHasLetGoOfItsCarrier) {
  auto r = StartServer(owner_.cert);
  auto tls = tlsutil::ClientConfig(consumer_.cert, owner_.key.Public);
  ASSERT_TRUE(tls.ok());
  for (int i = 0; i < 20; i++) {
    auto ctl = std::make_shared<TapControl>();
    auto cc = Connect(Context::Background(), ConnPtr(new Tap(r->Dial(), ctl)), *tls);
    ASSERT_TRUE(cc.ok()) << cc.status().message();
    ASSERT_TRUE(List(**cc, nullptr).ok());
    // Destroying the ClientConn closes it and waits for its threads, so the Tap it owned must be
    // gone by now.
    cc->reset();
    // No pump thread may still be using the carrier, which the caller may
    // destroy with whatever it belongs to.
    std::lock_guard<std::mutex> l(ctl->mu);
    EXPECT_EQ(ctl->inner, nullptr) << "round " << i;
  }
}

int CountEntries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  // Leaves out dot entries, so the result is the number of descriptors or threads.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Counts of descriptors and threads once they have stopped changing.
std::pair<int, int> QuietCounts() {
  std::pair<int, int> last{-1, -1};
  // Samples every 50 ms until four samples in a row match the last one, which is about 200 ms of
  // stability.
  for (int same = 0; same < 4;) {
    std::this_thread::sleep_for(50ms);
    std::pair<int, int> now{CountEntries("/proc/self/fd"), CountEntries("/proc/self/task")};
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until the process is back to fds descriptors and at most threads
// threads; false when it does not get there.
// Up to 30 s: a loaded machine is slow to end gRPC's threads.
bool Settles(int fds, int threads) {
  // 1200 checks at 25 ms apart give the 30 s limit.
  for (int i = 0; i < 1200; i++) {
    if (CountEntries("/proc/self/fd") <= fds && CountEntries("/proc/self/task") <= threads) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST_P(BridgeTest, AHundredConnectionsLeaveNothingBehind) {
  auto r = StartServer(owner_.cert);
  auto round = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
      ASSERT_TRUE(cc.ok()) << cc.status().message();
      ASSERT_TRUE(List(**cc, nullptr).ok());
    }
  };
  // The warm-up rounds keep gRPC's lasting threads out of the baseline comparison.
  round(5);  // let gRPC start its own long-lived threads
  auto [fds, threads] = QuietCounts();
  // Each ClientConn is destroyed at the end of its loop turn, so at most one is open at a time.
  round(100);
  EXPECT_TRUE(Settles(fds, threads)) << "fds " << fds << " -> " << CountEntries("/proc/self/fd") << ", threads "
                                     << threads << " -> " << CountEntries("/proc/self/task");
}

// Connections past the limits push out the oldest that has not proven
// itself; once every one has, a newcomer is closed and the others go on.
TEST_P(BridgeTest, AFullServerMakesRoomFromUnprovenConnectionsOnly) {
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) {
    o.max_conns = 3;
    o.max_unproven_per_source = 3;  // over TCP all come from 127.0.0.1
  });
  auto connect = [&] { return ConnectTo(*r, consumer_, owner_.key.Public); };
  auto proven = [&](ClientConn& cc) {
    if (!List(cc, nullptr).ok()) return false;
    // Prove takes the id of the call that just returned; this relies on calls being made one after
    // another.
    r->srv->Prove(fs_.lastConn);
    return true;
  };
  auto a = connect(), b = connect(), c = connect();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(proven(**a));
  ASSERT_TRUE(proven(**b));
  ASSERT_TRUE(List(**c, nullptr).ok());  // served, but never proven
  // d is the fourth connection while max_conns is 3, so the oldest unproven one, c, is pushed out
  // to make room.
  auto d = connect();
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_TRUE(proven(**d)) << "a newcomer takes the unproven one's place";
  EXPECT_EQ(List(**c, nullptr).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Three remain: a and b, both proven, and d.
  EXPECT_EQ(r->srv->Connections(), 3u);

  // All proven now: the next one is turned away, the others stay.
  auto e = connect();
  // With all three proven, the newcomer is closed: either its handshake fails or its first call
  // does.
  EXPECT_TRUE(!e.ok() || !List(**e, nullptr).ok()) << "a connection past the limit was served";
  for (auto* cc : {&a, &b, &d}) EXPECT_TRUE(List(***cc, nullptr).ok());
}

TEST_P(BridgeTest, AConnectionThatNeverProvesItselfIsClosed) {
  // Any connection not proven within 300 ms of arriving is closed.
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) { o.prove_within = 300ms; });
  auto kept = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(List(**kept, nullptr).ok());
  r->srv->Prove(fs_.lastConn);
  auto idle = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(List(**idle, nullptr).ok());
  uint64_t id = fs_.lastConn;
  // This connection was served but never proven, so it must be reported ended.
  EXPECT_TRUE(ended_.WaitFor(id, 30s)) << "the unproven connection was still open after 30 s";
  EXPECT_TRUE(List(**kept, nullptr).ok()) << "the proven one stays";
}

// Before one of its calls has been let through, a connection gets no more
// than a small window of bytes to gRPC: a large request waits until the
// connection is proven, then goes through.
TEST_P(BridgeTest, AnUnprovenConnectionSendsOnlyItsWindowUntilProven) {
  // A 64 KiB window (65,536 bytes). The 1 MiB write below exceeds it, so the server stops reading
  // until the connection is proven.
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) { o.unproven_bytes = 64 << 10; });
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(cc.ok()) << cc.status().message();
  ASSERT_TRUE(List(**cc, nullptr).ok()) << "a small first call fits the window";
  auto stub = v1::FileSystem::NewStub((*cc)->Channel());
  auto write = [&](std::chrono::seconds limit) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    v1::WriteRequest req;
    req.set_data(Pattern(1 << 20));
    v1::WriteResponse resp;
    return stub->Write(&ctx, req, &resp);
  };
  // The write can only time out, because its bytes are not read before proof.
  EXPECT_EQ(write(2s).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "1 MiB reached gRPC before proof";
  // Proving lifts the limit on the same open channel; no new connection is needed.
  r->srv->Prove(fs_.lastConn);
  grpc::Status s = write(30s);
  EXPECT_TRUE(s.ok()) << s.error_message();
}

// Only unproven connections count against their address: friends behind
// one home address never close each other's connections, while one
// address's unproven ones make room for each other.
TEST_P(BridgeTest, ProvenConnectionsDoNotFillTheirAddresssPlaces) {
  if (std::string(GetParam()) != "tcp") GTEST_SKIP() << "a pipe names no address";
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) {
    o.max_conns = 10;
    o.max_unproven_per_source = 2;
  });
  std::vector<std::unique_ptr<ClientConn>> friends;
  // Four proven friends from one address are more than 2, yet none counts against the per-source
  // limit.
  for (int i = 0; i < 4; i++) {
    auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
    ASSERT_TRUE(cc.ok()) << cc.status().message();
    ASSERT_TRUE(List(**cc, nullptr).ok()) << "friend " << i << " was not served";
    r->srv->Prove(fs_.lastConn);
    friends.push_back(std::move(*cc));
  }
  std::vector<std::unique_ptr<ClientConn>> unproven;
  // The third unproven connection goes over the limit of 2, so the oldest unproven one from the
  // address is closed.
  for (int i = 0; i < 3; i++) {
    auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
    ASSERT_TRUE(cc.ok()) << cc.status().message();
    ASSERT_TRUE(List(**cc, nullptr).ok());
    unproven.push_back(std::move(*cc));
  }
  EXPECT_EQ(List(*unproven[0], nullptr).error_code(), grpc::StatusCode::UNAVAILABLE)
      << "the oldest unproven connection of the address made room for the third";
  EXPECT_TRUE(List(*unproven[2], nullptr).ok());
  for (auto& f : friends) EXPECT_TRUE(List(*f, nullptr).ok()) << "a proven friend's connection was closed";
}

// A call that runs past the limit (as a reply the peer never takes does)
// ends its connection, and with it everything the call held; the server
// tells the service once the call is over.
TEST_P(BridgeTest, ACallPastTheLimitEndsItsConnection) {
  // The Stat call below blocks, so it runs past the 300 ms limit and ends its connection.
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) { o.call_limit = 300ms; });
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(cc.ok());
  ASSERT_TRUE(List(**cc, nullptr).ok());
  uint64_t id = fs_.lastConn;
  auto waiting = WaitingCall(**cc);
  ASSERT_TRUE(ended_.WaitFor(id, 30s)) << "the connection outlived its stuck call by 30 s";
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The handler sees its call cancelled once the connection has ended.
  EXPECT_TRUE(fs_.WaitCancelled(1, 30s));
  fs_.Release();
}

// Cutting a connection may take its carrier a while; meanwhile the server
// takes and serves other connections as before.
TEST_P(BridgeTest, AConnectionBeingCutHoldsUpNoOther) {
  auto r = StartServer(owner_.cert, 120s, 60s, [](ServerOptions& o) { o.call_limit = 1s; });
  auto cc = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(cc.ok());
  ASSERT_TRUE(List(**cc, nullptr).ok());
  auto tap = r->LastServerSide();
  // From now on, the server's close of this carrier blocks until the hold is released.
  tap->HoldClose(true);
  auto waiting = WaitingCall(**cc);
  // Waits until the call limit of 1 s has made the server start cutting this connection.
  ASSERT_TRUE(tap->WaitClosing(30s)) << "the stuck call's connection was never cut";
  auto next = ConnectTo(*r, consumer_, owner_.key.Public);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_TRUE(List(**next, nullptr).ok());
  // The cut must still be blocked while the new connection is served, which shows the close held
  // up nothing else.
  EXPECT_TRUE(tap->StillClosing()) << "the other connection was served only once the cut had ended";
  // Releasing the hold lets the cut finish, so the stuck call fails and its handler is cancelled.
  tap->HoldClose(false);
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(fs_.WaitCancelled(1, 30s));
  fs_.Release();
}

TEST(AfterCall, RunsOnlyForCallsOfABridgeServer) {
  grpc::ServerContext plain;
  bool ran = false;
  // A plain ServerContext is not a call of a bridge Server, so AfterCall returns false and never
  // runs fn.
  EXPECT_FALSE(AfterCall(&plain, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// The parameter doubles as the test-name suffix, so each test runs once over TCP and once over
// in-memory pipes.
INSTANTIATE_TEST_SUITE_P(Carriers, BridgeTest, ::testing::Values("tcp", "pipe"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelpa::bridge
