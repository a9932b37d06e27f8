// What one account's load may cost everyone else: user search through its
// index and pace, the memory of streams and answers a client never reads,
// signalling streams a device leaves behind, and punch offers.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "server/testing/h2client.h"
#include "server/tests/fixture.h"
#include "server/tests/sql.h"
#include "server/tests/wait.h"

namespace kelpa::testing {
namespace {

using std::chrono::seconds;

std::vector<std::string> Found(const User& u, const std::string& text, grpc::Status* st = nullptr) {
  v1::SearchUserRequest r;
  r.set_query(text);
  v1::SearchUserResponse resp;
  grpc::ClientContext c;
  Authorize(c, u.a.token);
  c.set_deadline(std::chrono::system_clock::now() + seconds(30));
  grpc::Status s = u.social->SearchUser(&c, r, &resp);
  if (st) *st = s;
  EXPECT_TRUE(s.ok()) << text << ": " << s.error_message();
  std::vector<std::string> names;
  for (const auto& f : resp.users()) names.push_back(f.username());
  return names;
}

void SetDisplayName(const User& u, const std::string& name) {
  v1::UpdateProfileRequest r;
  r.set_display_name(name);
  v1::Empty e;
  ASSERT_TRUE(u.auth->UpdateProfile(u.Ctx().get(), r, &e).ok());
}

// Takes the database back to before the search index (as an older server
// left it), so that the next start builds the index for the rows stored.
const char kBeforeIndex[] =
    "DROP TRIGGER users_search_insert; DROP TRIGGER users_search_delete; DROP TRIGGER users_search_update;"
    "DROP TABLE users_search; DROP INDEX users_username_lower; DROP INDEX users_display_name_lower;"
    "PRAGMA user_version = 5;";

// `n` users written straight into the database, named member1...
std::string StoredUsers(int n) {
  return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO users (id, username, password_hash, display_name, phone, created_unix, phone_key, "
         "username_key, username_typed_key) SELECT 'stored-' || i, 'member' || i, 'x', 'Member ' || i, "
         "'+8613' || (100000000 + i), 0, '+8613' || (100000000 + i), 'member' || i, 'member' || i FROM k;";
}

class SearchTest : public ServerTest {};

TEST_F(SearchTest, FindsAnyPartOfAName) {
  User amy = NewUser("amy"), wonder = NewUser("alice_wonder"), bob = NewUser("bob");
  SetDisplayName(wonder, "Wonderland Alice");
  SetDisplayName(bob, "Bob \"the\" Builder");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"wonder", {"alice_wonder"}},  // in the user name
           {"WONDER", {"alice_wonder"}},  // case does not matter
           {"rland al", {"alice_wonder"}},  // in the display name, across a space
           {"al", {"alice_wonder"}},      // short: the beginning of a name
           {"ce", {"alice_wonder"}},      // short: anywhere in the names of recent users
           {"bob", {"bob"}},
           {"\"the\"", {"bob"}},          // quotes are text, not search syntax
           {"amy", {}},                   // never the searcher
           {"no such name", {}},
       }) {
    EXPECT_EQ(Found(amy, k.text), k.want) << k.text;
  }
  // The user named exactly comes first.
  User alice = NewUser("alice");
  EXPECT_EQ(Found(amy, "alice"), (std::vector<std::string>{"alice", "alice_wonder"}));
}

TEST_F(SearchTest, SearchesPastTheBurstWaitTheirTurnInsteadOfFailing) {
  User amy = NewUser("amy");
  NewUser("bob");
  // Ten at once, then one a second: the last three wait and are answered.
  for (int i = 0; i < 13; i++) {
    grpc::Status st;
    EXPECT_EQ(Found(amy, "bob", &st), std::vector<std::string>{"bob"}) << "search " << i;
  }
}

TEST_F(SearchTest, RowsStoredBeforeTheIndexAreFoundAndRenamesFollow) {
  User amy = NewUser("amy"), carl = NewUser("carl");
  ASSERT_TRUE(srv->Stop().ok());
  ASSERT_EQ(RunSql(srv->data_dir(), std::string(kBeforeIndex) + StoredUsers(3)), "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(amy);
  Reconnect(carl);
  EXPECT_EQ(Found(amy, "ember2"), std::vector<std::string>{"member2"});
  EXPECT_EQ(Found(amy, "r3"), std::vector<std::string>{"member3"});
  EXPECT_EQ(Found(amy, "carl"), std::vector<std::string>{"carl"});
  SetDisplayName(carl, "Karl Marks");
  EXPECT_EQ(Found(amy, "marks"), std::vector<std::string>{"carl"});
  EXPECT_EQ(Found(amy, "carl"), std::vector<std::string>{"carl"}) << "the user name stays";
  NewUser("dora_new");
  EXPECT_EQ(Found(amy, "ora_n"), std::vector<std::string>{"dora_new"});
}

class SearchLoadTest : public ServerTest {
 protected:
  SearchLoadTest() { options.args = {"--searches-per-minute", "100000000"}; }
};

// Eight clients searching at once, again and again, for a text that no
// name holds among 50,000 stored users: another user's sends stay quick (the
// bound is generous; bench/load_bench measures a million).
TEST_F(SearchLoadTest, SendsStayQuickWhileOthersSearch) {
  User amy = NewUser("amy"), ben = NewUser("ben");
  Befriend(amy, ben);
  std::vector<User> searchers;
  for (int i = 0; i < 8; i++) searchers.push_back(NewUser("searcher" + std::to_string(i)));
  ASSERT_TRUE(srv->Stop().ok());
  ASSERT_EQ(RunSql(srv->data_dir(), std::string(kBeforeIndex) + StoredUsers(50000)), "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(amy);
  for (auto& s : searchers) Reconnect(s);
  auto sends = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
      v1::SendMessageRequest r;
      r.set_target_type(v1::TARGET_USER);
      r.set_target_id(ben.id());
      r.set_body("hello");
      v1::SendMessageResponse resp;
      grpc::ClientContext c;
      Authorize(c, amy.a.token);
      c.set_deadline(std::chrono::system_clock::now() + seconds(60));
      auto t = std::chrono::steady_clock::now();
      EXPECT_TRUE(amy.message->SendMessage(&c, r, &resp).ok());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  (void)sends(5);
  double quiet = sends(30);
  std::atomic<bool> stop{false};
  std::atomic<int> searched{0};
  std::vector<std::thread> th;
  for (auto& s : searchers) {
    th.emplace_back([&, u = &s] {
      while (!stop) {
        v1::SearchUserRequest r;
        r.set_query("zqxj-none");
        v1::SearchUserResponse resp;
        grpc::ClientContext c;
        Authorize(c, u->a.token);
        c.set_deadline(std::chrono::system_clock::now() + seconds(60));
        if (u->social->SearchUser(&c, r, &resp).ok()) searched++;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return searched >= 8; })) << "the searches were answered within 30 s";
  double busy = sends(30);
  stop = true;
  for (auto& t : th) t.join();
  EXPECT_LT(busy, 10 * quiet + 50) << "median send ms while searching, against " << quiet << " ms quiet";
}

// The server's resident memory in MiB.
double RssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

class StreamMemoryTest : public ServerTest {
 protected:
  StreamMemoryTest() {
    options.args = {"--body-kib-per-10min", "65536", "--cap", "groups-owned=150", "--cap", "groups-joined=150"};
  }
};

// One account's client that reads nothing (a window of 0) holds 100
// Subscribe streams, each with 8 MiB of messages waiting, and 20 ListGroups
// calls, each answer 150 groups with her 256 KiB avatar (37 MiB). The server
// holds a bounded part of it: the oldest message streams past the cap end,
// pages and queues are bounded in bytes, and the answers wait their turn
// one at a time. Others are served meanwhile; once the client is gone, so
// is she.
TEST_F(StreamMemoryTest, UnreadStreamsAndAnswersHoldBoundedMemory) {
  constexpr int kSubscribes = 100, kLists = 20;
  User eve = NewUser("eve"), fred = NewUser("fred");
  v1::SetAvatarRequest av;
  av.set_avatar(std::string(256 << 10, 'a'));
  v1::Empty e;
  ASSERT_TRUE(eve.auth->SetAvatar(eve.Ctx().get(), av, &e).ok());
  std::string first_group;
  for (int i = 0; i < 150; i++) {
    v1::CreateGroupRequest gr;
    gr.set_name("g" + std::to_string(i));
    v1::Group g;
    ASSERT_TRUE(eve.social->CreateGroup(eve.Ctx().get(), gr, &g).ok());
    if (i == 0) first_group = g.group_id();
  }
  for (int i = 0; i < 256; i++) {
    v1::SendMessageRequest m;
    m.set_target_type(v1::TARGET_GROUP);
    m.set_target_id(first_group);
    m.set_body(std::string(32 << 10, 'm'));
    v1::SendMessageResponse r;
    ASSERT_TRUE(eve.message->SendMessage(eve.Ctx().get(), m, &r).ok()) << i;
  }
  double before = RssMiB(srv->pid());

  auto c = H2Client::Dial("127.0.14.1", PortOf(srv->addr()), true, {{H2Client::kInitialWindowSize, 0}});
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::string frames = H2Client::Encode(H2Client::kSettings, H2Client::kAck, 0, "");
  uint32_t stream = 1;
  for (int i = 0; i < kSubscribes; i++, stream += 2) {
    frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, stream,
                               H2Client::Request("/kelpa.v1.MessageService/Subscribe", eve.a.token));
    frames += H2Client::Encode(H2Client::kData, H2Client::kEndStream, stream, H2Client::GrpcMessage(""));
  }
  for (int i = 0; i < kLists; i++, stream += 2) {
    frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, stream,
                               H2Client::Request("/kelpa.v1.SocialService/ListGroups", eve.a.token));
    frames += H2Client::Encode(H2Client::kData, H2Client::kEndStream, stream, H2Client::GrpcMessage(""));
  }
  ASSERT_TRUE((*c)->SendAll(frames).ok());
  // Headers come for each Subscribe the server took and for the one answer
  // it made; the streams it ended come with their end (trailers, or a reset
  // when a write was under way). Wait for all of them, then watch a while
  // longer: pages are read and queued after the headers.
  int started = 0;
  std::set<uint32_t> ended;
  double peak = before;
  auto settled = std::chrono::steady_clock::time_point::max();
  for (auto end = std::chrono::steady_clock::now() + seconds(30); std::chrono::steady_clock::now() < std::min(end, settled);) {
    auto f = (*c)->Read(100);
    ASSERT_TRUE(f.ok()) << "eve's connection ended";
    peak = std::max(peak, RssMiB(srv->pid()));
    if (f->has_value() && ((*f)->type == H2Client::kRstStream ||
                           ((*f)->type == H2Client::kHeaders && ((*f)->flags & H2Client::kEndStream)))) {
      ended.insert((*f)->stream);
    } else if (f->has_value() && (*f)->type == H2Client::kHeaders) {
      started++;
    }
    if (started == kSubscribes + 1 && ended.size() >= kSubscribes - 64 && settled == std::chrono::steady_clock::time_point::max()) {
      settled = std::chrono::steady_clock::now() + seconds(3);
    }
  }
  EXPECT_EQ(started, kSubscribes + 1) << "streams taken by the server within 30 s";
  EXPECT_EQ(ended.size(), size_t{kSubscribes - 64}) << "message streams past the cap of 64 ended";
  std::printf("server RSS: %.0f MiB before, %.0f MiB at the peak\n", before, peak);
  EXPECT_LT(peak - before, 300) << "MiB held for eve's unread streams and answers";
  EXPECT_EQ(Found(fred, "eve"), std::vector<std::string>{"eve"}) << "another user is served meanwhile";

  c->reset();
  v1::ListGroupsResponse groups;
  EXPECT_TRUE(Eventually([&] {
    grpc::ClientContext gc;
    Authorize(gc, eve.a.token);
    gc.set_deadline(std::chrono::system_clock::now() + seconds(10));
    return eve.social->ListGroups(&gc, {}, &groups).ok();
  })) << "eve lists her groups once her unread calls are gone";
  EXPECT_EQ(groups.groups_size(), 150);
}

class SignalLoadTest : public ServerTest {
 protected:
  // Online, with every wait on the stream bounded.
  static Presence OnlineFor(const User& u, const std::string& device) {
    Presence p{u.Ctx(), nullptr};
    p.ctx->set_deadline(std::chrono::system_clock::now() + seconds(30));
    p.ctx->AddMetadata("x-device-id", device);
    p.s = u.signal->Connect(p.ctx.get());
    p.s->WaitForInitialMetadata();
    return p;
  }
};

TEST_F(SignalLoadTest, ANewSignallingStreamOfADeviceEndsTheOld) {
  User gil = NewUser("gil");
  std::string dev = Device(gil, 'g'), other = Device(gil, 'h');
  Presence old = OnlineFor(gil, dev);
  Presence fresh = OnlineFor(gil, dev);
  v1::SignalEnvelope got;
  EXPECT_FALSE(old.s->Read(&got));
  grpc::Status st = old.s->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "replaced by a newer signalling stream of this device");
  // The new one gets what is sent to the device.
  Presence sender = OnlineFor(gil, other);
  v1::SignalEnvelope env;
  env.set_to_device_id(dev);
  env.set_kind("hello");
  ASSERT_TRUE(sender.s->Write(env));
  ASSERT_TRUE(fresh.s->Read(&got));
  EXPECT_EQ(got.kind(), "hello");
}

TEST_F(SignalLoadTest, PunchOffersHaveARatePerSender) {
  constexpr int kPerMinute = 60;
  User owner = NewUser("owner"), friend_ = NewUser("friend");
  Befriend(owner, friend_);
  std::string od = Device(owner, 'o'), fd = Device(friend_, 'f');
  Presence to = OnlineFor(owner, od), from = OnlineFor(friend_, fd);
  v1::SignalEnvelope offer;
  offer.set_to_device_id(od);
  offer.set_kind("punch-offer");
  offer.set_payload("{}");
  for (int i = 0; i < kPerMinute + 40; i++) ASSERT_TRUE(from.s->Write(offer)) << i;
  v1::SignalEnvelope answer = offer;
  answer.set_kind("punch-answer");
  ASSERT_TRUE(from.s->Write(answer));
  // Envelopes are routed in order: the answer comes right after the
  // offers that passed.
  int offers = 0;
  v1::SignalEnvelope got;
  while (to.s->Read(&got) && got.kind() == "punch-offer") offers++;
  EXPECT_EQ(got.kind(), "punch-answer");
  EXPECT_EQ(offers, kPerMinute);
}

// A relayed chunk larger than any agent sends ends its session with a clear
// error: a session nobody reads holds at most a chunk each way.
TEST_F(SignalLoadTest, ARelayChunkPastOneMiBEndsItsSession) {
  User owner = NewUser("owner"), consumer = NewUser("consumer");
  Befriend(owner, consumer);
  std::string dev = Device(owner, 'o');
  std::string share = NewShare(owner, dev, "docs");
  ASSERT_TRUE(Grant(owner, share, "friend", consumer.id(), "ro").ok());
  auto deadline = [] { return std::chrono::system_clock::now() + seconds(30); };
  auto lctx = owner.Ctx();
  lctx->set_deadline(deadline());
  v1::RelayListenRequest lr;
  lr.set_device_id(dev);
  auto listen = owner.relay->Listen(lctx.get(), lr);
  listen->WaitForInitialMetadata();
  auto cctx = consumer.Ctx();
  cctx->set_deadline(deadline());
  cctx->AddMetadata("x-relay-target", dev);
  auto c = consumer.relay->Connect(cctx.get());
  v1::RelayDial dial;
  ASSERT_TRUE(listen->Read(&dial));
  auto actx = owner.Ctx();
  actx->set_deadline(deadline());
  actx->AddMetadata("x-relay-session", dial.session_id());
  auto a = owner.relay->Accept(actx.get());
  v1::RelayChunk chunk, got;
  chunk.set_data("joined");
  ASSERT_TRUE(c->Write(chunk));
  ASSERT_TRUE(a->Read(&got));
  chunk.set_data(std::string((1 << 20) + 1, 'x'));
  (void)c->Write(chunk);
  EXPECT_FALSE(a->Read(&got)) << "the chunk was passed on";
  grpc::Status st = c->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "relay chunk larger than 1 MiB");
  lctx->TryCancel();
}

}  // namespace
}  // namespace kelpa::testing
