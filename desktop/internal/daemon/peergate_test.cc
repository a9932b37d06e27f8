#include "desktop/internal/daemon/peergate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelpa::daemon {
namespace {

using namespace std::chrono_literals;
using Pass = std::unique_ptr<peerGate::Pass>;

const peerGate::Limits kLimits{.per_peer = 2, .total = 3, .burst = 3, .refill = 10s};

TEST(PeerGate, BoundsEachPeerAndAllOfThem) {
  peerGate g(kLimits);
  auto t = peerGate::Clock::now();
  Pass a1 = g.admit("a", t), a2 = g.admit("a", t);
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(g.admit("a", t)) << "a third at a time for one peer";
  Pass b1 = g.admit("b", t);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(g.admit("c", t)) << "a fourth in all";
  EXPECT_EQ(g.running(), 3u);
  b1.reset();
  EXPECT_TRUE(g.admit("c", t)) << "room again once one ended";
  a1->release();
  a1->release();  // twice does no harm
  a1.reset();
  EXPECT_EQ(g.running(), 1u);
}

TEST(PeerGate, EachPeerHasARate) {
  peerGate g(kLimits);
  auto t = peerGate::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  } steps[] = {
      {0ms, true}, {0ms, true}, {0ms, true},  // the burst
      {0ms, false},                           // spent
      {9s, false},                            // not a whole attempt earned yet
      {10s, true}, {10s, false},              // one per ten seconds
      {60s, true}, {60s, true}, {60s, true},  // rested: the burst again, no more
      {60s, false},
  };
  int others = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(g.admit("a", t + s.at) != nullptr, s.admitted) << s.at.count();
    EXPECT_TRUE(g.admit("other" + std::to_string(++others), t + s.at)) << "another peer is not held back";
  }
}

// Colluding peers that each hold their share of places without using them:
// a newcomer ends the oldest attempt of whoever holds the most.
TEST(PeerGate, HeldPlacesGiveWayToANewcomer) {
  peerGate g({.per_peer = 2, .total = 4, .burst = 8, .refill = 10s, .evict_oldest = true});
  auto t = peerGate::Clock::now();
  std::vector<std::string> ended;
  auto held = [&](const std::string& name) {
    return g.admit(name.substr(0, 1), t, [&ended, name] { ended.push_back(name); });
  };
  Pass a1 = held("a1"), b1 = held("b1"), a2 = held("a2"), b2 = held("b2");
  ASSERT_TRUE(a1 && b1 && a2 && b2);
  EXPECT_EQ(g.running(), 4u);

  Pass c1 = held("c1");
  ASSERT_TRUE(c1) << "a newcomer gets in although every place was taken";
  EXPECT_EQ(ended, std::vector<std::string>{"a1"}) << "the oldest of those holding the most gave way";
  EXPECT_EQ(g.running(), 4u);
  Pass c2 = held("c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(ended, (std::vector<std::string>{"a1", "b1"}));
  // Now everybody holds one or two; c, with two, cannot take from a or b.
  EXPECT_FALSE(held("c3")) << "c is at its own limit";
  Pass a3 = held("a3");
  EXPECT_TRUE(a3) << "a, with one, takes from c, which holds two";
  EXPECT_EQ(ended, (std::vector<std::string>{"a1", "b1", "c1"}));
  // A pass that gave way is counted out once; its release does nothing more.
  a1.reset();
  b1.reset();
  c1.reset();
  EXPECT_EQ(g.running(), 4u);
  c2.reset();
  EXPECT_EQ(g.running(), 3u);
}

TEST(PeerGate, AChargedPeerWaitsUntilItHasEarnedItBack) {
  peerGate g(kLimits);
  auto t = peerGate::Clock::now();
  g.charge("a", 5, t);
  EXPECT_FALSE(g.admit("a", t));
  EXPECT_FALSE(g.admit("a", t + 29s)) << "burst 3 less 5 is -2: three refills to reach one";
  EXPECT_TRUE(g.admit("a", t + 31s));
  EXPECT_TRUE(g.admit("b", t)) << "another peer is not charged";
}

TEST(PeerGate, APassMayOutliveTheGate) {
  Pass p;
  {
    peerGate g(kLimits);
    p = g.admit("a");
    ASSERT_TRUE(p);
  }
  p.reset();
}

}  // namespace
}  // namespace kelpa::daemon
