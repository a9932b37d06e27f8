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
#include "tests/e2e_share/friend.h"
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
  st = f.Read(docs, "/inner/../nowhere/x.txt", &data);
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

// Sixteen strangers make a new key for every connection, all from one
// address, and present a random token on each, until Bob and Carol are
// done. Few of their checks reach the server (the address pays for its
// keys), and they hold few of the places for checks: Bob, granted before
// and behind the same address, is checked with a new ticket during it, and
// so is Carol, granted during it, from another address.
TEST_F(FriendFloodTest, FreshKeysPerConnectionCannotKeepFriendsFromBeingChecked) {
  const std::string busy = "access cannot be checked now: too many checks; try again later";
  const std::string v4 = "127.0.0.1:" + std::to_string(alice->fs_port), v6 = "[::1]:" + std::to_string(alice->fs_port);
  auto carol = NewFriend("carol");
  v1::AccessTicket bt = bob->Ticket(share);
  auto bobs = bob->Direct(v4, bt.owner_pubkey(), bob->dev);
  ASSERT_TRUE(bobs.ok()) << bobs.status().message();
  ASSERT_EQ(Files(*bobs, bt.token()).Listed(), std::vector<std::string>{share + ":ro"});
  constexpr int kStrangers = 16, kMost = 200;
  std::atomic<long> conns{0}, refused{0}, held{0};
  std::atomic<bool> done{false};
  bool bob_checked = false, carol_in = false;
  auto start = Clock::now();
  std::vector<std::thread> strangers;
  for (int i = 0; i < kStrangers; i++) {
    strangers.emplace_back([&, i] {
      for (int k = 0; k < kMost && !done; k++) {
        Device d;
        auto c = bob->Direct(v4, bt.owner_pubkey(), d);
        if (!c.ok()) continue;
        grpc::Status st = Files(*c, "guess-" + std::to_string(i) + "-" + std::to_string(k)).Stat(share);
        if (st.error_message() == "no access") refused++;
        if (st.error_message() == busy) held++;
        conns++;
      }
    });
  }
  EXPECT_TRUE(WaitUntil(60000, [&] { return conns >= kStrangers * 4; })) << conns << " connections made";
  // A new ticket of Bob's needs a check of its own.
  v1::AccessTicket bt2 = bob->Ticket(share);
  ASSERT_NE(bt2.token(), bt.token());
  bob_checked = Files(*bobs, bt2.token()).Listed() == std::vector<std::string>{share + ":ro"};
  alice->Ok("GrantShare", {{"share_id", share}, {"grantee_type", "friend"}, {"grantee_id", carol->acct.user_id},
                           {"perm", "ro"}});
  v1::AccessTicket ct = carol->Ticket(share);
  auto carols = carol->Direct(v6, ct.owner_pubkey(), carol->dev);
  carol_in = carols.ok() && Files(*carols, ct.token()).Listed() == std::vector<std::string>{share + ":ro"};
  done = true;
  for (auto& t : strangers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << conns << " strangers' connections with a key each in " << secs << " s: " << refused
            << " checked and refused, " << held << " told to try later\n";
  EXPECT_TRUE(bob_checked) << "a friend granted before is checked behind the strangers' address";
  EXPECT_TRUE(carol_in) << "a friend granted during it is checked from another address";
  // The address's burst of 32 at three checks a refusal (with four checks
  // in flight), and two more checks a second.
  EXPECT_LE(refused, 14 + static_cast<long>(secs * 2 / 3) + 1);
  EXPECT_TRUE(UiServed()) << "the agent is alive and still reaches the server";
}

// Eight friend accounts each keep four relayed dials open without ever
// starting TLS: together they take every place, and yet another friend's
// real dial is taken, because the oldest silent dial gives way.
TEST_F(FriendFloodTest, ColludingFriendsSilentDialsDoNotShutTheRelay) {
  v1::AccessTicket t = bob->Ticket(share);
  ASSERT_TRUE(WaitUntil(20000, [&] { return BobRelayed(t); })) << alice->Log();
  std::vector<std::unique_ptr<Consumer>> gang;
  for (int i = 0; i < 8; i++) {
    gang.push_back(NewFriend("gang" + std::to_string(i)));
    // The server relays only friends who hold a grant.
    alice->Ok("GrantShare", {{"share_id", share}, {"grantee_type", "friend"}, {"grantee_id", gang.back()->acct.user_id},
                             {"perm", "ro"}});
  }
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

// Every device the server lets one account have (her first and 19 more)
// offers at once: together they get the answers of one device, not twenty
// times as many, and another friend is answered.
TEST_F(FriendFloodTest, ManyDevicesOfOneAccountGetOneAccountsShare) {
  SignalPeer b(srv->Channel(), bob->acct.token, bob->device_id);
  WaitPresent(b);
  constexpr int kDevices = 19;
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
