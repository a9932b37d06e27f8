// Presence, signalling between related devices, and relayed streams.
#include <openssl/sha.h>

#include <future>
#include <thread>

#include "server/tests/fixture.h"

namespace kelpa::testing {
namespace {

using Bidi = grpc::ClientReaderWriter<v1::RelayChunk, v1::RelayChunk>;
using SignalStream = grpc::ClientReaderWriter<v1::SignalEnvelope, v1::SignalEnvelope>;

// Each test starts with owner and consumer as friends, one device each, and a "docs" share on the
// owner's device granted read-only to the consumer. The tests below use that grant as what relates
// the consumer to the owner's device.
class SignalRelayTest : public ServerTest {
 protected:
  // When the base setup leaves srv empty, no users, devices or share are made, so the members
  // below stay empty.
  void SetUp() override {
    ServerTest::SetUp();
    if (!srv) return;
    owner = NewUser("owner");
    consumer = NewUser("consumer");
    Befriend(owner, consumer);
    owner_dev = Device(owner, 'o');
    consumer_dev = Device(consumer, 'c');
    share = NewShare(owner, owner_dev, "docs");
    ASSERT_TRUE(Grant(owner, share, "friend", consumer.id(), "ro").ok());
  }

  // Only the target, kind and a fixed "{}" payload are set. The sender fields are left for the
  // server to fill in, as the first test checks.
  static v1::SignalEnvelope Env(const std::string& to, const std::string& kind) {
    v1::SignalEnvelope e;
    e.set_to_device_id(to);
    e.set_kind(kind);
    e.set_payload("{}");
    return e;
  }

  // The owner device listens; the consumer dials it; the owner accepts.
  struct Relay {
    // The contexts are kept next to their streams so each context outlives its stream. lctx serves
    // Listen, cctx the consumer's Connect and actx the owner's Accept, and tests cancel them to
    // end those streams.
    std::unique_ptr<grpc::ClientContext> lctx, cctx, actx;
    std::unique_ptr<grpc::ClientReader<v1::RelayDial>> listen;
    std::unique_ptr<Bidi> consumer, owner;
  };
  // Up to the dial that the owner device receives.
  Relay Dial(v1::RelayDial* dial) {
    // The listen stream is opened, and its initial metadata awaited, before the consumer connects.
    // With nobody listening, Connect fails with UNAVAILABLE, as RelayRefusals shows.
    Relay r;
    r.lctx = owner.Ctx();
    v1::RelayListenRequest lr;
    lr.set_device_id(owner_dev);
    r.listen = owner.relay->Listen(r.lctx.get(), lr);
    r.listen->WaitForInitialMetadata();
    r.cctx = consumer.Ctx();
    r.cctx->AddMetadata("x-relay-target", owner_dev);
    r.consumer = consumer.relay->Connect(r.cctx.get());
    // The dial read here carries the session id that the owner must present in x-relay-session to
    // accept.
    EXPECT_TRUE(r.listen->Read(dial));
    return r;
  }
  // Pairs the owner's Accept stream with the consumer's Connect stream by naming the dial's
  // session, so chunks written on one are read on the other.
  Relay Join() {
    v1::RelayDial dial;
    Relay r = Dial(&dial);
    r.actx = owner.Ctx();
    r.actx->AddMetadata("x-relay-session", dial.session_id());
    r.owner = owner.relay->Accept(r.actx.get());
    return r;
  }

  User owner, consumer;
  std::string owner_dev, consumer_dev, share;
};

TEST_F(SignalRelayTest, EnvelopesFlowOnlyBetweenRelatedDevices) {
  User stranger = NewUser("stranger");
  std::string s1 = Device(stranger, '1'), s2 = Device(stranger, '2');
  Presence o = Online(owner, owner_dev);
  Presence st1 = Online(stranger, s1), st2 = Online(stranger, s2);
  // That this is dropped shows below: the owner device's first read yields the consumer's "k0",
  // not "punch-offer".
  ASSERT_TRUE(st1.s->Write(Env(owner_dev, "punch-offer")));  // unrelated: dropped
  ASSERT_TRUE(st1.s->Write(Env(s2, "same-user")));
  v1::SignalEnvelope got;
  ASSERT_TRUE(st2.s->Read(&got));  // the stranger's envelopes were routed in order
  EXPECT_EQ(got.kind(), "same-user");
  EXPECT_EQ(got.from_device_id(), s1);
  Presence c = Online(consumer, consumer_dev);
  // Five envelopes in a row must arrive at the owner device in the order written.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(c.s->Write(Env(owner_dev, "k" + std::to_string(i))));
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(o.s->Read(&got));
    EXPECT_EQ(got.kind(), "k" + std::to_string(i));
    EXPECT_EQ(got.from_device_id(), consumer_dev);
    EXPECT_EQ(got.from_user_id(), consumer.id()) << "the server names the sending account";
  }
  // A group grant links users who are not friends.
  v1::CreateGroupRequest cg;
  cg.set_name("g");
  cg.add_initial_member_ids(consumer.id());
  v1::Group g;
  ASSERT_TRUE(owner.social->CreateGroup(owner.Ctx().get(), cg, &g).ok());
  // The consumer needs the stranger as a friend, since an admin may add only her own friends to a
  // group.
  Befriend(consumer, stranger);
  v1::ManageGroupMemberRequest add;
  add.set_group_id(g.group_id());
  add.set_user_id(consumer.id());
  add.set_set_role("admin");
  v1::Empty e;
  ASSERT_TRUE(owner.social->ManageGroupMember(owner.Ctx().get(), add, &e).ok());
  add.clear_set_role();
  add.set_user_id(stranger.id());
  ASSERT_TRUE(consumer.social->ManageGroupMember(consumer.Ctx().get(), add, &e).ok());
  // With the stranger a group member and the share granted to the group, the stranger's device is
  // now related to the owner's device, so s1 can reach owner_dev.
  ASSERT_TRUE(Grant(owner, share, "group", g.group_id(), "ro").ok());
  // What the sender claims as its account is replaced by the server's.
  v1::SignalEnvelope forged = Env(owner_dev, "linked");
  forged.set_from_user_id(consumer.id());
  ASSERT_TRUE(st1.s->Write(forged));
  ASSERT_TRUE(o.s->Read(&got));
  EXPECT_EQ(got.kind(), "linked");
  EXPECT_EQ(got.from_device_id(), s1);
  EXPECT_EQ(got.from_user_id(), stranger.id());
  // Cancelling every presence stream ends them before the test returns.
  for (Presence* x : {&o, &st1, &st2, &c}) x->ctx->TryCancel();
}

// A signal or listen stream may be opened only for the caller's own device. The consumer naming
// the owner's device is refused on both.
TEST_F(SignalRelayTest, StreamsOnlyForOwnDevices) {
  auto ctx = consumer.Ctx();
  ctx->AddMetadata("x-device-id", owner_dev);
  auto s = consumer.signal->Connect(ctx.get());
  v1::SignalEnvelope e;
  EXPECT_FALSE(s->Read(&e));
  EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto lctx = consumer.Ctx();
  v1::RelayListenRequest lr;
  lr.set_device_id(owner_dev);
  auto l = consumer.relay->Listen(lctx.get(), lr);
  v1::RelayDial d;
  EXPECT_FALSE(l->Read(&d));
  EXPECT_EQ(l->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(SignalRelayTest, RelayRefusals) {
  // Nobody listens for the device yet.
  auto c1 = consumer.Ctx();
  c1->AddMetadata("x-relay-target", owner_dev);
  auto s1 = consumer.relay->Connect(c1.get());
  v1::RelayChunk ch;
  EXPECT_FALSE(s1->Read(&ch));
  EXPECT_EQ(s1->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // No share of the device is granted to the stranger.
  User stranger = NewUser("stranger");
  auto c2 = stranger.Ctx();
  c2->AddMetadata("x-relay-target", owner_dev);
  auto s2 = stranger.relay->Connect(c2.get());
  EXPECT_FALSE(s2->Read(&ch));
  EXPECT_EQ(s2->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // An unknown session cannot be accepted.
  auto c3 = owner.Ctx();
  c3->AddMetadata("x-relay-session", "no-such-session");
  auto s3 = owner.relay->Accept(c3.get());
  EXPECT_FALSE(s3->Read(&ch));
  EXPECT_EQ(s3->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

// A valid session id presented by the wrong account gets the same NOT_FOUND as an unknown one, and
// the session is left for the owner to accept.
TEST_F(SignalRelayTest, OnlyTheTargetsOwnerMayAccept) {
  v1::RelayDial dial;
  Relay r = Dial(&dial);
  auto wrong = consumer.Ctx();
  wrong->AddMetadata("x-relay-session", dial.session_id());
  auto s = consumer.relay->Accept(wrong.get());
  v1::RelayChunk ch;
  EXPECT_FALSE(s->Read(&ch));
  EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  r.actx = owner.Ctx();
  r.actx->AddMetadata("x-relay-session", dial.session_id());
  r.owner = owner.relay->Accept(r.actx.get());
  ch.set_data("still joins");
  ASSERT_TRUE(r.owner->Write(ch));
  ASSERT_TRUE(r.consumer->Read(&ch));
  EXPECT_EQ(ch.data(), "still joins");
  r.cctx->TryCancel();
  r.lctx->TryCancel();
}

TEST_F(SignalRelayTest, UnansweredDialFailsTheConsumer) {
  v1::RelayDial dial;
  Relay r = Dial(&dial);
  v1::RelayChunk ch;
  EXPECT_FALSE(r.consumer->Read(&ch));  // after the server's 15 seconds
  EXPECT_EQ(r.consumer->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Too late to accept now.
  auto actx = owner.Ctx();
  actx->AddMetadata("x-relay-session", dial.session_id());
  auto a = owner.relay->Accept(actx.get());
  EXPECT_FALSE(a->Read(&ch));
  // Once the dial has timed out its session is gone, so accepting it is NOT_FOUND.
  EXPECT_EQ(a->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
  r.lctx->TryCancel();
}

// Makes deterministic pseudo-random bytes, so a reader can rebuild the expected chunk on its own.
// A linear congruential generator is seeded from side and index (side 1, chunk 0 seeds 7920), and
// each byte is the top byte of the state. Different seeds mean a misrouted or reordered chunk does
// not compare equal.
std::string Chunk(int side, int i, size_t size) {
  std::string s(size, '\0');
  uint32_t x = static_cast<uint32_t>(side * 7919 + i * 104729 + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(SignalRelayTest, SixtyFourMiBPassUnchangedBothWays) {
  Relay r = Join();
  constexpr int kChunks = 64;
  // Chunk i holds kSize - i bytes, from 1048576 down to 1048513, so each direction carries
  // 67106848 bytes in all.
  constexpr size_t kSize = 1 << 20;
  auto pump = [](Bidi* s, int side) {
    for (int i = 0; i < kChunks; i++) {
      v1::RelayChunk c;
      c.set_data(Chunk(side, i, kSize - i));  // sizes vary, so boundaries show
      if (!s->Write(c)) return false;
    }
    return true;
  };
  auto drain = [](Bidi* s, int side) {
    v1::RelayChunk c;
    for (int i = 0; i < kChunks; i++) {
      if (!s->Read(&c) || c.data() != Chunk(side, i, kSize - i)) return i;
    }
    return kChunks;
  };
  // All four run at once, so each side keeps reading while the other writes. A lone writer could
  // stall once flow-control windows fill.
  auto w1 = std::async(std::launch::async, pump, r.consumer.get(), 1);
  auto w2 = std::async(std::launch::async, pump, r.owner.get(), 2);
  auto r1 = std::async(std::launch::async, drain, r.owner.get(), 1);
  auto r2 = std::async(std::launch::async, drain, r.consumer.get(), 2);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_EQ(r1.get(), kChunks);
  EXPECT_EQ(r2.get(), kChunks);
  // The consumer's half-close is passed through: the owner sees end of stream with an OK status,
  // then the consumer's stream ends too.
  r.consumer->WritesDone();
  v1::RelayChunk c;
  EXPECT_FALSE(r.owner->Read(&c));
  EXPECT_TRUE(r.owner->Finish().ok());
  EXPECT_FALSE(r.consumer->Read(&c));
  EXPECT_TRUE(r.consumer->Finish().ok());
  r.lctx->TryCancel();
}

// Each relayed connection holds an Accept stream on the owner device's one
// connection to the server; the owner's other calls must still get through.
TEST_F(SignalRelayTest, ManyRelayedConnectionsLeaveTheOwnersCallsRoom) {
  constexpr int kRoom = 128;  // relayed connections one device may hold
  auto lctx = owner.Ctx();
  v1::RelayListenRequest lr;
  lr.set_device_id(owner_dev);
  auto listen = owner.relay->Listen(lctx.get(), lr);
  listen->WaitForInitialMetadata();
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<Bidi>> consumers, owners;
  // Each context is pushed into ctxs so it outlives the stream made on it.
  auto dial = [&] {
    ctxs.push_back(consumer.Ctx());
    ctxs.back()->AddMetadata("x-relay-target", owner_dev);
    consumers.push_back(consumer.relay->Connect(ctxs.back().get()));
    return consumers.back().get();
  };
  // Fills all kRoom slots, proving each join with one chunk before the next dial.
  for (int i = 0; i < kRoom; i++) {
    Bidi* c = dial();
    v1::RelayDial d;
    ASSERT_TRUE(listen->Read(&d)) << "dial " << i;
    ctxs.push_back(owner.Ctx());
    ctxs.back()->AddMetadata("x-relay-session", d.session_id());
    owners.push_back(owner.relay->Accept(ctxs.back().get()));
    // Joined: a chunk gets through.
    v1::RelayChunk in, out;
    in.set_data("hello " + std::to_string(i));
    ASSERT_TRUE(c->Write(in)) << "relay " << i;
    ASSERT_TRUE(owners.back()->Read(&out)) << "relay " << i;
    ASSERT_EQ(out.data(), in.data());
  }
  // The owner's unary calls are answered beside them.
  for (int i = 0; i < 3; i++) {
    auto ctx = owner.Ctx();
    // The deadline makes a starved call fail the test instead of hanging it.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    v1::Empty e;
    v1::MyProfile me;
    grpc::Status st = owner.auth->GetMyProfile(ctx.get(), e, &me);
    ASSERT_TRUE(st.ok()) << "call " << i << " beside " << kRoom << " relayed connections: " << st.error_message();
  }
  // One more is refused when the device accepts it; the others stay.
  auto join = [&](v1::RelayChunk* got) {
    Bidi* c = dial();
    v1::RelayDial d;
    if (!listen->Read(&d)) return grpc::Status(grpc::StatusCode::INTERNAL, "no dial");
    ctxs.push_back(owner.Ctx());
    ctxs.back()->AddMetadata("x-relay-session", d.session_id());
    owners.push_back(owner.relay->Accept(ctxs.back().get()));
    v1::RelayChunk in;
    in.set_data("again");
    if (c->Write(in) && owners.back()->Read(got)) return grpc::Status::OK;
    (void)owners.back()->Finish();
    return c->Finish();
  };
  v1::RelayChunk c;
  grpc::Status st = join(&c);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too many relayed connections to this device");
  // Once one ends, its room is given back.
  consumers[0]->WritesDone();
  EXPECT_FALSE(owners[0]->Read(&c));
  (void)owners[0]->Finish();
  (void)consumers[0]->Finish();
  bool again = false;
  // The slot may be freed a little after the streams end, so joining is retried up to 100 times,
  // 50 ms apart, about 5 seconds. Each failed try leaves another dial behind.
  for (int tries = 0; tries < 100 && !again; tries++) {
    again = join(&c).ok();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again) << "no room came back after a relayed connection ended";
  for (auto& x : ctxs) x->TryCancel();
  lctx->TryCancel();
}

TEST_F(SignalRelayTest, EndingEitherSideEndsTheOther) {
  struct Case {
    const char* name;
    bool consumer_ends;
    bool cancel;
  };
  // The four cases cover each side ending by half-close or by cancelling; in every case the other
  // side's read must end.
  for (const Case& k : {Case{"consumer closes", true, false}, Case{"consumer cancels", true, true},
                        Case{"owner closes", false, false}, Case{"owner cancels", false, true}}) {
    Relay r = Join();
    v1::RelayChunk c;
    c.set_data("ping");
    ASSERT_TRUE(r.consumer->Write(c));
    ASSERT_TRUE(r.owner->Read(&c)) << k.name;
    Bidi* ender = k.consumer_ends ? r.consumer.get() : r.owner.get();
    Bidi* other = k.consumer_ends ? r.owner.get() : r.consumer.get();
    // A cancel uses the ender's own context: cctx for the consumer, actx for the owner.
    grpc::ClientContext* ctx = k.consumer_ends ? r.cctx.get() : r.actx.get();
    if (k.cancel) {
      ctx->TryCancel();
    } else {
      ender->WritesDone();
    }
    EXPECT_FALSE(other->Read(&c)) << k.name;
    other->Finish();
    ender->Finish();
    // The listener is cancelled and finished each round, since the next Join opens a fresh one.
    r.lctx->TryCancel();
    r.listen->Finish();
  }
}

}  // namespace
}  // namespace kelpa::testing
