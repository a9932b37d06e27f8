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
