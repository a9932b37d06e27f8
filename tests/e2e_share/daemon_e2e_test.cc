// The owner's device daemon in a real agent, seen from a consumer that
// speaks the file protocol itself: registration, announcement, presence,
// direct and relayed connections, tickets, re-registration, the relay's
// Listen stream across a server restart; and a friend who floods it with
// punch offers or relayed dials that never start TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "desktop/internal/localfs/localfs.h"
#include "shared/bridge/bridge.h"
#include "shared/identity/keypair.h"
#include "shared/pb/fs.grpc.pb.h"
#include "shared/punch/offer.h"
#include "shared/relayconn/relayconn.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"
#include "tests/e2e_nat/signal_peer.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Conn = std::unique_ptr<bridge::ClientConn>;

struct Device {
  identity::KeyPair key = *identity::Generate();
  tlsutil::Certificate cert = *tlsutil::CertFromKey(key);
};

// Bob, a friend of the owner, with a device of his own and no agent.
class Consumer {
 public:
  Consumer(TestServer& srv, const std::string& name) : srv_(srv) {
    ch_ = srv.Channel();
    auto a = srv.NewAccount(ch_, name);
    EXPECT_TRUE(a.ok()) << a.status().message();
    acct = *a;
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RegisterDeviceRequest r;
    r.set_device_name(name + "-pc");
    r.set_ed25519_pubkey(dev.key.Public);
    r.set_platform("windows");
    v1::RegisterDeviceResponse out;
    EXPECT_TRUE(v1::AuthService::NewStub(ch_)->RegisterDevice(&c, r, &out).ok());
    device_id = out.device_id();
  }

  // A fresh channel, for after a server restart.
  void Reconnect() { ch_ = srv_.Channel(); }

  // Registers one more device of this account; its id.
  std::string AddDevice(const Device& d, const std::string& name) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::RegisterDeviceRequest r;
    r.set_device_name(name);
    r.set_ed25519_pubkey(d.key.Public);
    r.set_platform("windows");
    v1::RegisterDeviceResponse out;
    grpc::Status s = v1::AuthService::NewStub(ch_)->RegisterDevice(&c, r, &out);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return out.device_id();
  }

  void Accept(const std::string& requester) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RespondFriendRequestRequest r;
    r.set_requester_user_id(requester);
    r.set_accept(true);
    v1::Empty e;
    EXPECT_TRUE(v1::SocialService::NewStub(ch_)->RespondFriendRequest(&c, r, &e).ok());
  }

  v1::AccessTicket Ticket(const std::string& share_id) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RequestAccessRequest r;
    r.set_share_id(share_id);
    r.set_consumer_device_id(device_id);
    v1::AccessTicket t;
    grpc::Status s = v1::ShareService::NewStub(ch_)->RequestAccess(&c, r, &t);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return t;
  }

  bool OwnerOnline(const std::string& share_id) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::ListAccessibleSharesResponse out;
    if (!v1::ShareService::NewStub(ch_)->ListAccessibleShares(&c, v1::Empty(), &out).ok()) return false;
    for (const auto& s : out.shares()) {
      if (s.share_id() == share_id) return s.owner_online();
    }
    return false;
  }

  Result<Conn> Direct(const std::string& addr, const std::string& owner_pub, const Device& as) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto c = tcpconn::Dial(ctx, addr);
    if (!c.ok()) return c.status();
    return bridge::Connect(ctx, std::move(*c), *tlsutil::ClientConfig(as.cert, owner_pub));
  }

  Result<Conn> Relay(const std::string& owner_device, const std::string& owner_pub, const Device& as) {
    auto cctx = std::make_unique<grpc::ClientContext>();
    Authorize(*cctx, acct.token);
    cctx->AddMetadata("x-relay-target", owner_device);
    grpc::ClientContext* raw = cctx.get();
    auto stream = v1::RelayService::NewStub(ch_)->Connect(raw);
    ConnPtr carrier = relayconn::New(relayconn::FromClientStream(std::move(cctx), std::move(stream)),
                                     [raw] { raw->TryCancel(); });
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    return bridge::Connect(ctx, std::move(carrier), *tlsutil::ClientConfig(as.cert, owner_pub));
  }

  TestServer::Account acct;
  Device dev;
  std::string device_id;

 private:
  TestServer& srv_;
  std::shared_ptr<grpc::Channel> ch_;
};

// File-protocol calls with a token, each under a 60-second deadline.
class Files {
 public:
  Files(const Conn& c, std::string token) : stub_(v1::FileSystem::NewStub(c->Channel())), token_(std::move(token)) {}

  std::vector<std::string> Listed() {
    v1::ListSharesResponse out;
    grpc::Status s = Do([&](auto* c) { return stub_->ListShares(c, v1::ListSharesRequest(), &out); });
    if (!s.ok()) return {"error: " + s.error_message()};
    std::vector<std::string> ids;
    for (const auto& sh : out.shares()) ids.push_back(sh.share_id() + ":" + sh.perm());
    return ids;
  }

  grpc::Status Read(const std::string& share, const std::string& path, std::string* data) {
    v1::OpenRequest o;
    o.set_share_id(share);
    o.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Open(c, o, &h); });
    data->clear();
    while (s.ok()) {
      v1::ReadRequest r;
      r.set_handle(h.handle());
      r.set_offset(static_cast<int64_t>(data->size()));
      r.set_length(8 << 20);
      v1::ReadResponse out;
      s = Do([&](auto* c) { return stub_->Read(c, r, &out); });
      *data += out.data();
      if (out.eof() || out.data().empty()) break;
    }
    return s.ok() ? Close(h.handle()) : s;
  }

  grpc::Status Write(const std::string& share, const std::string& path, const std::string& data, size_t piece) {
    v1::CreateRequest cr;
    cr.set_share_id(share);
    cr.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Create(c, cr, &h); });
    for (size_t off = 0; s.ok() && off < data.size(); off += piece) {
      v1::WriteRequest w;
      w.set_handle(h.handle());
      w.set_offset(static_cast<int64_t>(off));
      w.set_data(data.substr(off, piece));
      v1::WriteResponse out;
      s = Do([&](auto* c) { return stub_->Write(c, w, &out); });
    }
    return s.ok() ? Close(h.handle()) : s;
  }

  grpc::Status Open(const std::string& share, const std::string& path, uint64_t* handle) {
    v1::OpenRequest o;
    o.set_share_id(share);
    o.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Open(c, o, &h); });
    *handle = h.handle();
    return s;
  }

  // Up to 1 MiB from the start of an open handle.
  grpc::Status ReadHandle(uint64_t handle, std::string* data) {
    v1::ReadRequest r;
    r.set_handle(handle);
    r.set_length(1 << 20);
    v1::ReadResponse out;
    grpc::Status s = Do([&](auto* c) { return stub_->Read(c, r, &out); });
    *data = out.data();
    return s;
  }

  grpc::Status Close(uint64_t handle) {
    v1::CloseRequest r;
    r.set_handle(handle);
    v1::CloseResponse out;
    return Do([&](auto* c) { return stub_->Close(c, r, &out); });
  }

 private:
  template <typename F>
  grpc::Status Do(F call) {
    grpc::ClientContext c;
    c.AddMetadata("x-access-token", token_);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return call(&c);
  }
  std::unique_ptr<v1::FileSystem::Stub> stub_;
  std::string token_;
};

std::string Outcome(const grpc::Status& s) { return s.ok() ? "ok" : s.error_message(); }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the owner's agent allows a friend: punch offers answered four at
// once and then one per ten seconds, each sprayed at no more than eight
// addresses six times; four relayed dials at a time in their TLS handshake,
// eight at once and then one per two seconds, each given 15 s for it.
constexpr long kOfferBurst = 4, kOfferRefillSecs = 10, kSprayed = 8 * 6;
// Offers in the flood: enough to show the bound, few enough for the
// server to pass on in seconds.
constexpr int kFlood = 1000;
constexpr long kDialsAtOnce = 4, kDialBurst = 8, kDialRefillSecs = 2;
constexpr auto kHandshakeLimit = 15s;

// Threads and open descriptors of a process.
struct Load {
  int threads = 0, fds = 0;
  static Load Of(pid_t pid) {
    Load l;
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("Threads:");
    if (at != std::string::npos) l.threads = std::atoi(status.c_str() + at + 8);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      l.fds++;
    return l;
  }
  std::string Text() const { return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds"; }
};

// The most of each that a process reached while this watched it.
class LoadWatch {
 public:
  explicit LoadWatch(pid_t pid) : pid_(pid), t_([this] {
    while (!stop_) {
      Load l = Load::Of(pid_);
      most_.threads = std::max(most_.threads.load(), l.threads);
      most_.fds = std::max(most_.fds.load(), l.fds);
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~LoadWatch() {
    stop_ = true;
    t_.join();
  }
  Load most() const { return {most_.threads, most_.fds}; }

 private:
  pid_t pid_;
  struct {
    std::atomic<int> threads{0}, fds{0};
  } most_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// UDP sockets of the test on loopback, counting every datagram they get.
class Victims {
 public:
  explicit Victims(int n) {
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      int buf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back({fd, POLLIN, 0});
      addrs.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    }
    t_ = std::thread([this] {
      char b[1500];
      while (!stop_) {
        if (poll(fds_.data(), fds_.size(), 20) <= 0) continue;
        for (auto& p : fds_) {
          while (recv(p.fd, b, sizeof b, MSG_DONTWAIT) >= 0) got_++;
        }
      }
    });
  }
  ~Victims() {
    stop_ = true;
    t_.join();
    for (auto& p : fds_) close(p.fd);
  }
  long got() const { return got_; }
  // The count once nothing more came for `quiet` (or after `limit`).
  long Settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    auto end = Clock::now() + limit;
    long last = -1;
    while (Clock::now() < end && got_ != last) {
      last = got_;
      std::this_thread::sleep_for(quiet);
    }
    return got_;
  }

  std::vector<std::string> addrs;

 private:
  std::vector<pollfd> fds_;
  std::atomic<long> got_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Relay dials that never send a byte: how each one ended, and when. They
// are spread over the given connections, since the server lets each carry
// only so many streams at once.
class HeldDials {
 public:
  HeldDials(const std::vector<std::shared_ptr<grpc::Channel>>& chans, const std::string& token,
            const std::string& target, int n)
      : calls_(n) {
    for (const auto& ch : chans) stubs_.push_back(v1::RelayService::NewStub(ch));
    for (int i = 0; i < n; i++) {
      Call& c = calls_[i];
      Authorize(c.ctx, token);
      c.ctx.AddMetadata("x-relay-target", target);
      c.rw = stubs_[i % stubs_.size()]->AsyncConnect(&c.ctx, &cq_, Tag(i, kStarted));
    }
    t_ = std::thread([this] { Drive(); });
  }
  ~HeldDials() {
    for (Call& c : calls_) c.ctx.TryCancel();
    if (!WaitEnded(20s)) ADD_FAILURE() << "relay dials still open after cancelling them";
    cq_.Shutdown();
    t_.join();
  }
  int ended() const { return ended_; }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_ == static_cast<int>(calls_.size()); });
  }
  // How many of those that ended did so with each status code.
  std::map<grpc::StatusCode, int> Codes() {
    std::lock_guard<std::mutex> l(mu_);
    std::map<grpc::StatusCode, int> m;
    for (Call& c : calls_) {
      if (c.done) m[c.status.error_code()]++;
    }
    return m;
  }

 private:
  enum Step { kStarted, kRead, kFinished };
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<v1::RelayChunk, v1::RelayChunk>> rw;
    v1::RelayChunk in;
    grpc::Status status;
    bool done = false;  // under mu_
  };
  static void* Tag(int i, Step s) { return reinterpret_cast<void*>(static_cast<intptr_t>(i * 4 + s)); }

  void Drive() {
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
      auto v = reinterpret_cast<intptr_t>(tag);
      Call& c = calls_[v / 4];
      switch (static_cast<Step>(v % 4)) {
        case kStarted:
        case kRead:
          if (ok) {
            c.rw->Read(&c.in, Tag(v / 4, kRead));
          } else {
            c.rw->Finish(&c.status, Tag(v / 4, kFinished));
          }
          break;
        case kFinished: {
          std::lock_guard<std::mutex> l(mu_);
          c.done = true;
          ended_++;
          cv_.notify_all();
          break;
        }
      }
    }
  }

  std::vector<std::unique_ptr<v1::RelayService::Stub>> stubs_;
  grpc::CompletionQueue cq_;
  std::vector<Call> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // under mu_
  std::thread t_;
};

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StartBuiltInServer();
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv = std::move(*s);
    alice = std::make_unique<Peer>(*srv, "alice");
    bob = std::make_unique<Consumer>(*srv, "bob");
    alice->Ok("SendFriendRequest", {{"target_user_id", bob->acct.user_id}, {"message", ""}});
    bob->Accept(alice->id);
  }
  void GrantBob(const std::string& share, const std::string& perm) {
    alice->Ok("GrantShare",
              {{"share_id", share}, {"grantee_type", "friend"}, {"grantee_id", bob->acct.user_id}, {"perm", perm}});
  }

  std::unique_ptr<TestServer> srv;
  std::unique_ptr<Peer> alice;
  std::unique_ptr<Consumer> bob;
};

TEST_F(DaemonE2ETest, StartedOwnerServesTicketsDirectlyAndOverTheRelay) {
  ASSERT_TRUE(alice->Start());
  EXPECT_FALSE(alice->device_id.empty());
  EXPECT_EQ(alice->ConfigFile().value("device_id", ""), alice->device_id);

  std::string docs = AddShare(*alice, "docs", alice->Folder("docs"));
  WriteText(alice->Folder("docs/hello.txt"), "hello from alice");
  GrantBob(docs, "ro");
  EXPECT_TRUE(WaitUntil(20000, [&] { return bob->OwnerOnline(docs); }));
  v1::AccessTicket t = bob->Ticket(docs);
  ASSERT_GT(t.owner_addrs_size(), 0);
  EXPECT_EQ(t.owner_addrs(0), "127.0.0.1:" + std::to_string(alice->fs_port));
  EXPECT_EQ(t.owner_device_id(), alice->device_id);

  Device stranger;
  struct Path {
    const char* name;
    std::function<Result<Conn>(const Device&)> dial;
  };
  const Path paths[] = {
      {"direct", [&](const Device& d) { return bob->Direct(t.owner_addrs(0), t.owner_pubkey(), d); }},
      {"relay", [&](const Device& d) { return bob->Relay(alice->device_id, t.owner_pubkey(), d); }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    auto mine = p.dial(bob->dev);
    ASSERT_TRUE(mine.ok()) << mine.status().message();
    Files f(*mine, t.token());
    EXPECT_EQ(f.Listed(), std::vector<std::string>{docs + ":ro"});
    std::string data;
    EXPECT_EQ(Outcome(f.Read(docs, "hello.txt", &data)), "ok");
    EXPECT_EQ(data, "hello from alice");
    EXPECT_EQ(Outcome(f.Write(docs, "new.txt", "x", 1)), "read-only access");

    // Bob's token presented by a device whose key the ticket does not name.
    auto theirs = p.dial(stranger);
    ASSERT_TRUE(theirs.ok()) << theirs.status().message();
    Files g(*theirs, t.token());
    EXPECT_TRUE(g.Listed().empty());
    EXPECT_EQ(Outcome(g.Read(docs, "hello.txt", &data)), "no access");
  }
  EXPECT_FALSE(fs::exists(alice->Folder("docs/new.txt")));

  // A share added now is served at once, also on a connection made before.
  auto early = bob->Direct(t.owner_addrs(0), t.owner_pubkey(), bob->dev);
  ASSERT_TRUE(early.ok());
  std::string more = AddShare(*alice, "more", alice->Folder("more"));
  GrantBob(more, "rw");
  Files f(*early, bob->Ticket(more).token());
  EXPECT_EQ(f.Listed(), std::vector<std::string>{more + ":rw"});
  EXPECT_EQ(Outcome(f.Write(more, "from-bob.txt", "written by bob", 4)), "ok");
  std::string back;
  EXPECT_EQ(Outcome(f.Read(more, "from-bob.txt", &back)), "ok");
  EXPECT_EQ(back, "written by bob");
  EXPECT_EQ(ReadFile(alice->Folder("more/from-bob.txt")), "written by bob");
}

TEST_F(DaemonE2ETest, RelayedConnectionCarries64MiBUnchanged) {
  ASSERT_TRUE(alice->Start());
  std::string big = AddShare(*alice, "big", alice->Folder("big"));
  GrantBob(big, "rw");
  v1::AccessTicket t = bob->Ticket(big);
  auto c = bob->Relay(alice->device_id, t.owner_pubkey(), bob->dev);
  ASSERT_TRUE(c.ok()) << c.status().message();
  Files f(*c, t.token());

  TempDir tmp;
  WriteRandomFile(tmp / "blob", 64 << 20, 64);
  std::string data = ReadFile(tmp / "blob");
  ASSERT_EQ(data.size(), size_t{64} << 20);
  // Two messages of 32 MiB each way up; 8 MiB reads back.
  EXPECT_EQ(Outcome(f.Write(big, "blob", data, 32 << 20)), "ok");
  EXPECT_TRUE(ReadFile(alice->Folder("big/blob")) == data);
  std::string back;
  EXPECT_EQ(Outcome(f.Read(big, "blob", &back)), "ok");
  EXPECT_TRUE(back == data);
}

// A host with more addresses than the server accepts announces the first
// 64, loopback first, and stays the device it was.
TEST_F(DaemonE2ETest, AHostWithManyAddressesAnnouncesTheFirst64) {
  ASSERT_EQ(Sh("ip link add many0 type veth peer name many1 && ip link set many0 up && ip link set many1 up"), 0);
  for (int i = 1; i <= 70; ++i)
    ASSERT_EQ(Sh("ip addr add 10.77.0." + std::to_string(i) + "/32 dev many0"), 0) << i;
  ASSERT_TRUE(alice->Start());
  EXPECT_EQ(alice->Log().find("re-registering device"), std::string::npos) << alice->Log();
  std::string docs = AddShare(*alice, "docs", alice->Folder("docs"));
  GrantBob(docs, "ro");
  v1::AccessTicket t = bob->Ticket(docs);
  EXPECT_EQ(t.owner_device_id(), alice->device_id);
  ASSERT_EQ(t.owner_addrs_size(), 64) << alice->Log();
  EXPECT_EQ(t.owner_addrs(0), "127.0.0.1:" + std::to_string(alice->fs_port));
  (void)Sh("ip link del many0");
}

TEST_F(DaemonE2ETest, RefusedAnnouncementLeadsToANewSavedDevice) {
  // A device id the server does not know: the announcement is refused.
  alice->Restart([&] {
    std::string path = alice->Folder(".config/kelpa/config.json");
    json cfg = json::parse(ReadFile(path));
    cfg["device_id"] = "no-such-device";
    std::ofstream(path, std::ios::trunc) << cfg.dump();
  });
  ASSERT_TRUE(alice->Start());
  EXPECT_NE(alice->Log().find("announce endpoint failed ("), std::string::npos) << alice->Log();
  EXPECT_NE(alice->Log().find("); re-registering device"), std::string::npos);
  EXPECT_FALSE(alice->device_id.empty());
  EXPECT_NE(alice->device_id, "no-such-device");
  EXPECT_EQ(alice->ConfigFile().value("device_id", ""), alice->device_id);

  // The new device was announced: its share is reachable at its address.
  std::string docs = AddShare(*alice, "docs", alice->Folder("docs"));
  GrantBob(docs, "ro");
  // The announcement of the new device may still be on its way.
  v1::AccessTicket t;
  ASSERT_TRUE(WaitUntil(20000, [&] {
    t = bob->Ticket(docs);
    return t.owner_addrs_size() > 0;
  })) << "the re-registered device never announced an address";
  EXPECT_EQ(t.owner_device_id(), alice->device_id);
  EXPECT_EQ(t.owner_addrs(0), "127.0.0.1:" + std::to_string(alice->fs_port));
  auto c = bob->Direct(t.owner_addrs(0), t.owner_pubkey(), bob->dev);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(Files(*c, t.token()).Listed(), std::vector<std::string>{docs + ":ro"});
}

TEST_F(DaemonE2ETest, RelayListenStreamReopensAfterTheServerEndsIt) {
  ASSERT_TRUE(alice->Start());
  std::string docs = AddShare(*alice, "docs", alice->Folder("docs"));
  GrantBob(docs, "ro");
  v1::AccessTicket t = bob->Ticket(docs);
  auto listed = [&] {
    auto c = bob->Relay(alice->device_id, t.owner_pubkey(), bob->dev);
    return c.ok() && Files(*c, t.token()).Listed() == std::vector<std::string>{docs + ":ro"};
  };
  ASSERT_TRUE(listed());

  // The restart ends every stream; the agent listens again by itself.
  ASSERT_TRUE(srv->Restart().ok());
  bob->Reconnect();
  EXPECT_TRUE(WaitUntil(60000, listed)) << alice->Log();
}

// Alice shares docs (hello.txt) read-only with two friends, Bob and Carol,
// each with a device of his own.
class OwnerHandlesTest : public DaemonE2ETest {
 protected:
  void SetUp() override {
    DaemonE2ETest::SetUp();
    carol = std::make_unique<Consumer>(*srv, "carol");
    alice->Ok("SendFriendRequest", {{"target_user_id", carol->acct.user_id}, {"message", ""}});
    carol->Accept(alice->id);
    ASSERT_TRUE(alice->Start());
    docs = AddShare(*alice, "docs", alice->Folder("docs"));
    WriteText(alice->Folder("docs/hello.txt"), "hello from alice");
    GrantBob(docs, "ro");
    alice->Ok("GrantShare",
              {{"share_id", docs}, {"grantee_type", "friend"}, {"grantee_id", carol->acct.user_id}, {"perm", "ro"}});
    bobTicket = bob->Ticket(docs);
    carolTicket = carol->Ticket(docs);
    ASSERT_GT(bobTicket.owner_addrs_size(), 0);
  }

  Result<Conn> Dial(Consumer& who) {
    return who.Direct(bobTicket.owner_addrs(0), bobTicket.owner_pubkey(), who.dev);
  }

  // Descriptors and threads of Alice's agent.
  std::pair<int, int> AgentCounts() {
    Load l = Load::Of(alice->agent().process().pid());
    return {l.fds, l.threads};
  }

  std::unique_ptr<Consumer> carol;
  std::string docs;
  v1::AccessTicket bobTicket, carolTicket;
};

TEST_F(OwnerHandlesTest, AHandleServesOnlyTheConnectionThatOpenedIt) {
  auto bobs = Dial(*bob);
  ASSERT_TRUE(bobs.ok()) << bobs.status().message();
  Files mine(*bobs, bobTicket.token());
  uint64_t h = 0;
  ASSERT_EQ(Outcome(mine.Open(docs, "hello.txt", &h)), "ok");

  auto carols = Dial(*carol);
  ASSERT_TRUE(carols.ok()) << carols.status().message();
  auto bobsOther = Dial(*bob);
  ASSERT_TRUE(bobsOther.ok()) << bobsOther.status().message();
  struct Other {
    const char* who;
    Files files;
  };
  Other others[] = {{"another friend", Files(*carols, carolTicket.token())},
                    {"the same device on another connection", Files(*bobsOther, bobTicket.token())}};
  for (Other& o : others) {
    SCOPED_TRACE(o.who);
    std::string data;
    grpc::Status st = o.files.ReadHandle(h, &data);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "invalid handle");
    EXPECT_TRUE(data.empty());
    // Answered as for a number never issued; Bob's handle stays open.
    EXPECT_EQ(Outcome(o.files.Close(h)), "ok");
  }
  std::string data;
  EXPECT_EQ(Outcome(mine.ReadHandle(h, &data)), "ok");
  EXPECT_EQ(data, "hello from alice");
  EXPECT_EQ(Outcome(mine.Close(h)), "ok");
}

TEST_F(OwnerHandlesTest, AFriendWhoOpensWithoutClosingIsCappedAndCleanedUpWhenHeLeaves) {
  const size_t cap = localfs::kMaxHandlesPerDevice;
  const std::string full = "too many open handles (at most " + std::to_string(cap) + " per device)";
  auto idle = AgentCounts();
  auto bobs = Dial(*bob);
  ASSERT_TRUE(bobs.ok()) << bobs.status().message();
  Files f(*bobs, bobTicket.token());
  size_t opened = 0;
  grpc::Status st;
  for (; opened < cap + 16; ++opened) {
    uint64_t h;
    st = f.Open(docs, "hello.txt", &h);
    if (!st.ok()) break;
  }
  auto atCap = AgentCounts();
  EXPECT_EQ(opened, cap);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), full);

  // The cap is the device's, whichever connection it opens on.
  auto again = Dial(*bob);
  ASSERT_TRUE(again.ok()) << again.status().message();
  uint64_t h;
  EXPECT_EQ(Outcome(Files(*again, bobTicket.token()).Open(docs, "hello.txt", &h)), full);

  // Another friend still connects and reads.
  {
    auto carols = Dial(*carol);
    ASSERT_TRUE(carols.ok()) << carols.status().message();
    std::string data;
    EXPECT_EQ(Outcome(Files(*carols, carolTicket.token()).Read(docs, "hello.txt", &data)), "ok");
    EXPECT_EQ(data, "hello from alice");
  }

  // Bob leaves: the agent lets go of everything he held.
  bobs->reset();
  again->reset();
  std::pair<int, int> left;
  bool settled = WaitUntil(30000, [&] {
    left = AgentCounts();
    return left.first <= idle.first + 8;
  });
  std::cout << "agent descriptors/threads: idle " << idle.first << "/" << idle.second << ", Bob at the cap ("
            << opened << " handles) " << atCap.first << "/" << atCap.second << ", after Bob left " << left.first
            << "/" << left.second << "\n";
  EXPECT_TRUE(settled) << "descriptors after Bob left: " << left.first << ", idle " << idle.first;
  auto back = Dial(*bob);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(Outcome(Files(*back, bobTicket.token()).Open(docs, "hello.txt", &h)), "ok");
}

TEST_F(OwnerHandlesTest, ErrorsNameOnlyPathsInsideTheShare) {
  auto bobs = Dial(*bob);
  ASSERT_TRUE(bobs.ok()) << bobs.status().message();
  Files f(*bobs, bobTicket.token());
  std::string data;
  grpc::Status st = f.Read(docs, "secret.txt", &data);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "open secret.txt: No such file or directory");
  st = f.Read(docs, "\\inner\\..\\nowhere\\x.txt", &data);
  EXPECT_EQ(st.error_message(), "open nowhere/x.txt: No such file or directory");
  EXPECT_EQ(st.error_message().find(alice->home()), std::string::npos);
}

std::string Offer(const std::string& session, const std::vector<std::string>& addrs) {
  return punch::Offer{session, addrs}.Marshal();
}

// Alice's agent is started and shares "docs" with two friends: Bob, and
// Mallory, who attacks. Mallory's figures go to the test's output; the
// "victims" of her punch offers are UDP sockets of this test on loopback.
class FriendFloodTest : public DaemonE2ETest {
 protected:
  void SetUp() override {
    DaemonE2ETest::SetUp();
    ASSERT_TRUE(alice->Start());
    share = AddShare(*alice, "docs", alice->Folder("docs"));
    GrantBob(share, "ro");
    mallory = std::make_unique<Consumer>(*srv, "mallory");
    alice->Ok("SendFriendRequest", {{"target_user_id", mallory->acct.user_id}, {"message", ""}});
    mallory->Accept(alice->id);
    alice->Ok("GrantShare", {{"share_id", share}, {"grantee_type", "friend"}, {"grantee_id", mallory->acct.user_id},
                             {"perm", "ro"}});
    pid = alice->agent().process().pid();
    ui = alice->Connect();
    ASSERT_TRUE(ui);
  }

  // The UI's own request, answered while the agent is under attack.
  bool UiAnswers(const std::string& method = "SessionState") {
    auto r = ui->Call(method, json::object(), 30000);
    return r.is_object() && r.value("ok", false) == true;
  }
  // Both the agent's own answer and one it needs the central server for.
  bool UiServed() { return UiAnswers() && UiAnswers("ListFriends"); }

  // A new friend of Alice's with a device and no agent.
  std::unique_ptr<Consumer> NewFriend(const std::string& name) {
    auto c = std::make_unique<Consumer>(*srv, name);
    alice->Ok("SendFriendRequest", {{"target_user_id", c->acct.user_id}, {"message", ""}});
    c->Accept(alice->id);
    return c;
  }

  // Alice's agent is present once it answers an offer; drains Bob's peer.
  void WaitPresent(SignalPeer& b) {
    ASSERT_TRUE(WaitUntil(20000, [&] {
      b.Send(alice->device_id, "punch-offer", Offer("hello", {}));
      auto a = b.Next(1000);
      return a && a->kind() == "punch-answer";
    })) << alice->Log();
    std::this_thread::sleep_for(1s);
    while (b.Next(0)) {
    }
  }

  // Whether Bob's offer is answered and sprayed at his address.
  bool BobPunched(SignalPeer& b, const std::string& session) {
    Victims mine(1);
    b.Send(alice->device_id, "punch-offer", Offer(session, mine.addrs));
    for (;;) {
      auto a = b.Next(20000);
      if (!a) return false;
      if (punch::ParseOffer(a->payload())->s == session) break;
    }
    return mine.Settled(1s, 10s) > 0;
  }

  // Waits until the agent is back to at most `to` plus a little.
  Load SettlesTo(const Load& to) {
    Load now;
    WaitUntil(30000, [&] {
      now = Load::Of(pid);
      return now.threads <= to.threads + 2 && now.fds <= to.fds + 2;
    });
    return now;
  }

  // Bob reaches Alice through the relay, with TLS and a file call.
  bool BobRelayed(const v1::AccessTicket& t) {
    auto c = bob->Relay(alice->device_id, t.owner_pubkey(), bob->dev);
    return c.ok() && Files(*c, t.token()).Listed() == std::vector<std::string>{share + ":ro"};
  }

  std::string share;
  std::unique_ptr<Consumer> mallory;
  pid_t pid = 0;
  std::unique_ptr<PipeClient> ui;
};

TEST_F(FriendFloodTest, PunchOffersCannotTurnTheAgentIntoAFlood) {
  SignalPeer m(srv->Channel(), mallory->acct.token, mallory->device_id);
  SignalPeer b(srv->Channel(), bob->acct.token, bob->device_id);
  WaitPresent(b);

  // One offer naming sixteen addresses of someone else.
  Victims one(16);
  ASSERT_TRUE(m.Send(alice->device_id, "punch-offer", Offer("one", one.addrs)));
  auto answer = m.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind(), "punch-answer");
  long per_offer = one.Settled(1s, 10s);
  std::cout << "datagrams for one offer of 16 addresses: " << per_offer << "\n";
  EXPECT_LE(per_offer, kSprayed);
  EXPECT_GT(per_offer, 0) << "a friend's offer is still answered by a spray";

  // A thousand offers as fast as the friend can send them, while the UI
  // asks its questions and another friend punches.
  Victims many(16);
  Load before = Load::Of(pid);
  long answers = 0;
  bool ui_answered = true, bob_answered = false;
  Clock::time_point start, sent;
  {
    LoadWatch watch(pid);
    start = Clock::now();
    std::thread flood([&] {
      for (int i = 0; i < kFlood; i++) m.Send(alice->device_id, "punch-offer", Offer("f" + std::to_string(i), many.addrs));
      sent = Clock::now();
    });
    for (int i = 0; i < 3; i++) {
      ui_answered = UiAnswers() && ui_answered;
      std::this_thread::sleep_for(300ms);
    }
    b.Send(alice->device_id, "punch-offer", Offer("bob", {}));
    while (!bob_answered) {
      auto a = b.Next(20000);
      if (!a) break;
      bob_answered = punch::ParseOffer(a->payload())->s == "bob";
    }
    flood.join();
    many.Settled(2s, 60s);
    while (m.Next(0)) answers++;
    Load most = watch.most();
    Load after = SettlesTo(before);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << kFlood << " offers sent in " << std::chrono::duration<double>(sent - start).count() << " s: "
              << many.got() << " datagrams, " << answers << " answers within " << secs << " s\n"
              << "agent before " << before.Text() << ", most during " << most.Text() << ", after " << after.Text()
              << "\n"
              << "SessionState answered during the flood: " << (ui_answered ? "yes" : "no") << "\n";
    long admitted = kOfferBurst + static_cast<long>(secs) / kOfferRefillSecs + 1;
    EXPECT_LE(answers, admitted);
    EXPECT_LE(many.got(), admitted * kSprayed);
    EXPECT_LE(most.threads, before.threads + 12);
    EXPECT_LE(most.fds, before.fds + 12);
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LE(after.fds, before.fds + 2);
  }
  EXPECT_TRUE(ui_answered);
  EXPECT_TRUE(bob_answered) << "another friend's offer is answered during the flood";
}

TEST_F(FriendFloodTest, RelayDialsWithoutTlsAreBoundedAndEnd) {
  v1::AccessTicket t = bob->Ticket(share);
  ASSERT_TRUE(WaitUntil(20000, [&] { return BobRelayed(t); })) << alice->Log();
  Load before = Load::Of(pid);
  auto start = Clock::now();
  {
    LoadWatch watch(pid);
    std::vector<std::shared_ptr<grpc::Channel>> conns;
    for (int i = 0; i < 4; i++) conns.push_back(srv->Channel());
    HeldDials held(conns, mallory->acct.token, alice->device_id, 300);
    std::this_thread::sleep_for(3s);
    Load during = Load::Of(pid);
    bool ui_answered = UiAnswers();
    EXPECT_TRUE(ui_answered);
    std::cout << "SessionState answered while the dials are held: " << (ui_answered ? "yes" : "no") << "\n";
    EXPECT_TRUE(BobRelayed(t)) << "another friend is relayed while the dials are held";
    // Refused dials end at the server's wait for an accept, taken ones at
    // the agent's handshake limit.
    EXPECT_TRUE(held.WaitEnded(kHandshakeLimit + 20s)) << held.ended() << " of 300 ended";
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    Load most = watch.most();
    Load after = SettlesTo(before);
    auto codes = held.Codes();
    std::cout << "300 relay dials held without TLS: all ended after " << secs << " s ("
              << codes[grpc::StatusCode::OK] << " closed by the agent, "
              << codes[grpc::StatusCode::DEADLINE_EXCEEDED] << " never accepted)\n"
              << "agent before " << before.Text() << ", at 3 s " << during.Text() << ", most during "
              << most.Text() << ", after " << after.Text() << "\n";
    EXPECT_LE(codes[grpc::StatusCode::OK], kDialBurst + static_cast<long>(secs) / kDialRefillSecs + 1);
    EXPECT_LE(most.threads, before.threads + 3 * kDialsAtOnce + 12);
    EXPECT_LE(most.fds, before.fds + 3 * kDialsAtOnce + 12);
    EXPECT_LE(after.threads, before.threads + 2);
    EXPECT_LE(after.fds, before.fds + 2);
  }
  EXPECT_TRUE(BobRelayed(t));
}

// Eight strangers' connections present random tokens as fast as they can.
// None of it reaches the server more than a few times: the owner's own
// calls keep working, a friend granted during the flood gets in, and
// the agent is as it was afterwards.
TEST_F(FriendFloodTest, UnknownTokensCannotCutTheOwnerOffTheServer) {
  auto carol = NewFriend("carol");
  v1::AccessTicket bt = bob->Ticket(share);
  ASSERT_GT(bt.owner_addrs_size(), 0);
  auto bobs = bob->Direct(bt.owner_addrs(0), bt.owner_pubkey(), bob->dev);
  ASSERT_TRUE(bobs.ok()) << bobs.status().message();
  ASSERT_EQ(Files(*bobs, bt.token()).Listed(), std::vector<std::string>{share + ":ro"});
  Load before = Load::Of(pid);
  constexpr int kStrangers = 8, kEach = 1500;
  std::atomic<long> calls{0};
  bool ui_served = true, carol_in = false, bob_served = false;
  Load most;
  {
    LoadWatch watch(pid);
    std::vector<std::thread> strangers;
    for (int i = 0; i < kStrangers; i++) {
      strangers.emplace_back([&, i] {
        Device d;
        auto c = bob->Direct(bt.owner_addrs(0), bt.owner_pubkey(), d);
        if (!c.ok()) return;
        auto stub = v1::FileSystem::NewStub((*c)->Channel());
        for (int k = 0; k < kEach; k++) {
          grpc::ClientContext cc;
          cc.AddMetadata("x-access-token", "guess-" + std::to_string(i) + "-" + std::to_string(k));
          cc.set_deadline(std::chrono::system_clock::now() + 20s);
          v1::StatRequest r;
          r.set_share_id(share);
          v1::StatResponse out;
          (void)stub->Stat(&cc, r, &out);
          calls++;
        }
      });
    }
    EXPECT_TRUE(WaitUntil(60000, [&] { return calls > kStrangers * kEach / 4; })) << calls << " calls made";
    ui_served = UiServed();
    // Carol is granted now, while the flood runs, and reads at once.
    alice->Ok("GrantShare", {{"share_id", share}, {"grantee_type", "friend"}, {"grantee_id", carol->acct.user_id},
                             {"perm", "ro"}});
    v1::AccessTicket ct = carol->Ticket(share);
    auto carols = carol->Direct(ct.owner_addrs(0), ct.owner_pubkey(), carol->dev);
    carol_in = carols.ok() && Files(*carols, ct.token()).Listed() == std::vector<std::string>{share + ":ro"};
    bob_served = Files(*bobs, bt.token()).Listed() == std::vector<std::string>{share + ":ro"};
    ui_served = UiServed() && ui_served;
    for (auto& t : strangers) t.join();
    most = watch.most();
  }
  Load after = SettlesTo(before);
  std::cout << calls << " calls with unknown tokens; agent before " << before.Text() << ", most during "
            << most.Text() << ", after " << after.Text() << "\n";
  EXPECT_TRUE(ui_served) << "SessionState and ListFriends answered during the flood";
  EXPECT_TRUE(carol_in) << "a friend granted during the flood gets in";
  EXPECT_TRUE(bob_served) << "a friend already connected is served during the flood";
  EXPECT_TRUE(UiServed()) << "the agent is alive and still reaches the server";
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 2);
}

// Eight friend accounts each keep four relayed dials open without ever
// starting TLS: together they take every place, and yet another friend's
// real dial is taken, because the oldest silent dial gives way.
TEST_F(FriendFloodTest, ColludingFriendsSilentDialsDoNotShutTheRelay) {
  v1::AccessTicket t = bob->Ticket(share);
  ASSERT_TRUE(WaitUntil(20000, [&] { return BobRelayed(t); })) << alice->Log();
  std::vector<std::unique_ptr<Consumer>> gang;
  for (int i = 0; i < 8; i++) gang.push_back(NewFriend("gang" + std::to_string(i)));
  Load before = Load::Of(pid);
  bool bob_relayed = false, ui_served = false;
  Load most;
  {
    LoadWatch watch(pid);
    std::vector<std::unique_ptr<HeldDials>> held;
    for (auto& g : gang) held.push_back(std::make_unique<HeldDials>(
                             std::vector<std::shared_ptr<grpc::Channel>>{srv->Channel()}, g->acct.token,
                             alice->device_id, 4));
    // Time for the dials to be taken; were they slower, Bob's dial would
    // only find more room.
    std::this_thread::sleep_for(3s);
    bob_relayed = BobRelayed(t);
    ui_served = UiServed();
    held.clear();  // each waits, bounded, until its dials have ended
    most = watch.most();
  }
  Load after = SettlesTo(before);
  std::cout << "32 silent relay dials of 8 accounts: another friend relayed " << (bob_relayed ? "yes" : "no")
            << "; agent before " << before.Text() << ", most during " << most.Text() << ", after " << after.Text()
            << "\n";
  EXPECT_TRUE(bob_relayed) << "another friend's real dial is taken while the silent ones are held";
  EXPECT_TRUE(ui_served);
  EXPECT_LE(most.threads, before.threads + 3 * 32 + 12);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 2);
  EXPECT_TRUE(BobRelayed(t));
}

// Candidates that are host names are dropped, never looked up: "localhost"
// naming a socket of this test gets no datagram, while the offer is still
// answered and another friend's offer is sprayed at as usual.
TEST_F(FriendFloodTest, HostNameCandidatesAreNeverLookedUp) {
  SignalPeer m(srv->Channel(), mallory->acct.token, mallory->device_id);
  SignalPeer b(srv->Channel(), bob->acct.token, bob->device_id);
  WaitPresent(b);
  Victims named(1);
  std::string port = named.addrs[0].substr(named.addrs[0].rfind(':') + 1);
  std::vector<std::string> names;
  for (int i = 0; i < 47; i++) names.push_back("host" + std::to_string(i) + ".invalid:" + port);
  names.push_back("localhost:" + port);
  for (int i = 0; i < 9; i++) m.Send(alice->device_id, "punch-offer", Offer("named" + std::to_string(i), names));
  auto answer = m.Next();
  ASSERT_TRUE(answer) << "an offer of names is still answered";
  EXPECT_EQ(answer->kind(), "punch-answer");
  EXPECT_TRUE(BobPunched(b, "bob")) << "another friend's offer is answered and sprayed at";
  EXPECT_TRUE(UiServed());
  EXPECT_EQ(named.Settled(1s, 5s), 0) << "a name was looked up and sprayed at";
}

// Forty devices of one account offer at once: together they get the
// answers of one device, not forty times as many, and another friend is
// answered.
TEST_F(FriendFloodTest, ManyDevicesOfOneAccountGetOneAccountsShare) {
  SignalPeer b(srv->Channel(), bob->acct.token, bob->device_id);
  WaitPresent(b);
  constexpr int kDevices = 40;
  auto ch = srv->Channel();
  std::vector<std::unique_ptr<SignalPeer>> devices;
  for (int i = 0; i < kDevices; i++) {
    Device d;
    std::string id = mallory->AddDevice(d, "m" + std::to_string(i));
    devices.push_back(std::make_unique<SignalPeer>(ch, mallory->acct.token, id));
  }
  Victims many(4);
  Load before = Load::Of(pid);
  auto start = Clock::now();
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < kDevices; i++)
      devices[i]->Send(alice->device_id, "punch-offer", Offer("d" + std::to_string(i * 3 + round), many.addrs));
  }
  bool bob_punched = BobPunched(b, "bob");
  bool ui_served = UiServed();
  many.Settled(2s, 60s);
  long answers = 0;
  for (auto& d : devices) {
    while (d->Next(0)) answers++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Load after = SettlesTo(before);
  std::cout << kDevices * 3 << " offers from " << kDevices << " devices of one account: " << answers
            << " answered, " << many.got() << " datagrams in " << secs << " s; agent before " << before.Text()
            << ", after " << after.Text() << "\n";
  EXPECT_LE(answers, kOfferBurst + static_cast<long>(secs) / kOfferRefillSecs + 1);
  EXPECT_GT(answers, 0);
  EXPECT_LE(many.got(), (kOfferBurst + static_cast<long>(secs) / kOfferRefillSecs + 1) * kSprayed);
  EXPECT_TRUE(bob_punched) << "another friend's offer is answered during the flood";
  EXPECT_TRUE(ui_served);
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 2);
}

}  // namespace
}  // namespace kelpa::testing
