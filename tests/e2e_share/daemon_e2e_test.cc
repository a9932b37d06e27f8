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
#include "tests/e2e_share/consumer.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  // Up in pieces of 1 MiB, the most one Write carries (as the mount sends
  // them); back in reads of 8 MiB.
  EXPECT_EQ(Outcome(f.Write(big, "blob", data, localfs::kMaxWrite)), "ok");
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
  bool UiAnswers() {
    auto r = ui->Call("SessionState", json::object(), 30000);
    return r.is_object() && r.value("ok", false) == true;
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

std::string Offer(const std::string& session, const std::vector<std::string>& addrs) {
  return punch::Offer{session, addrs}.Marshal();
}

TEST_F(FriendFloodTest, PunchOffersCannotTurnTheAgentIntoAFlood) {
  SignalPeer m(srv->Channel(), mallory->acct.token, mallory->device_id);
  SignalPeer b(srv->Channel(), bob->acct.token, bob->device_id);
  // Alice's agent is present once it answers an offer.
  ASSERT_TRUE(WaitUntil(20000, [&] {
    b.Send(alice->device_id, "punch-offer", Offer("hello", {}));
    auto a = b.Next(1000);
    return a && a->kind() == "punch-answer";
  })) << alice->Log();
  std::this_thread::sleep_for(1s);
  while (b.Next(0)) {
  }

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

}  // namespace
}  // namespace kelpa::testing
