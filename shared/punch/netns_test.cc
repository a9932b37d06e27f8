// Gathering with the built-in server list. Runs inside a private network
// namespace (scripts/in-netns): nothing routes out, so the public servers
// cannot be reached and nothing is ever sent to them. The socket on a link
// smaller than its datagrams runs there too.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "shared/punch/gather.h"
#include "shared/punch/offer.h"
#include "shared/punch/socket.h"
#include "shared/punch/testutil.h"

namespace kelpa::punch {
namespace {

// Only loopback exists in a fresh namespace; anything else means this is
// not one, and the test must not touch the machine's interfaces.
bool onlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (std::string(i->ifa_name) != "lo") only = false;
  }
  freeifaddrs(list);
  return only;
}

class GatherInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onlyLoopback()) GTEST_SKIP() << "needs a private network namespace (scripts/in-netns)";
  }
};

TEST_F(GatherInNetns, NothingUsableGivesAnEmptyList) {
  auto sock = ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sock.ok());
  auto cands = Gather(**sock, "");
  EXPECT_TRUE(cands.empty());
  EXPECT_EQ((Offer{"s1", cands}.Marshal()), R"({"s":"s1","a":null})");
}

TEST_F(GatherInNetns, FallsThroughTheBuiltinServersToTheExtraOne) {
  auto responder = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(responder.ok());
  auto sock = ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sock.ok());
  auto cands = Gather(**sock, "127.0.0.1:" + std::to_string((*responder)->LocalAddr().port));
  EXPECT_EQ(cands, std::vector<std::string>{"127.0.0.1:" + std::to_string((*sock)->LocalAddr().port)});
}

TEST_F(GatherInNetns, PublicAddressEqualToALocalOneIsNotAddedTwice) {
  // A machine with a public address: the STUN answer is one of its own.
  ASSERT_EQ(0, std::system("ip addr add 192.0.2.1/32 dev lo"));
  struct Remove {
    ~Remove() { (void)!std::system("ip addr del 192.0.2.1/32 dev lo"); }
  } remove;
  testing::ScriptedResponder responder(testing::EchoAddress(), "192.0.2.1");
  auto sock = ListenUDP("0.0.0.0:0");
  ASSERT_TRUE(sock.ok());
  std::string self = "192.0.2.1:" + std::to_string((*sock)->LocalAddr().port);
  ASSERT_EQ(LocalCandidates((*sock)->LocalAddr().port), std::vector<std::string>{self});
  EXPECT_EQ(GatherFrom(**sock, {responder.Address()}), std::vector<std::string>{self});
  EXPECT_EQ(responder.Requests(), 1);
}

using SocketInNetns = GatherInNetns;

// A link smaller than some datagrams (loopback cut to 1300 bytes): those
// fail at the sender instead of arriving in IP fragments, and a segmented
// run of them still delivers its shorter tail.
TEST_F(SocketInNetns, DatagramsLargerThanTheLinkAreRefusedNotFragmented) {
  ASSERT_EQ(0, std::system("ip link set lo mtu 1300"));
  struct Restore {
    ~Restore() { (void)!std::system("ip link set lo mtu 65536"); }
  } restore;
  auto rx = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(rx.ok());
  auto tx = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(tx.ok());
  Addr to = (*rx)->LocalAddr();
  std::vector<uint8_t> big(1400, 'b'), run(2400, 'r');
  EXPECT_FALSE((*tx)->SendTo(big.data(), big.size(), to).ok());
  OutDatagram d{run.data(), run.size(), to, 1400};  // 1400 bytes, then 1000
  (void)(*tx)->SendMany(&d, 1);  // the first of the run fails
  ASSERT_TRUE((*tx)->SendTo(big.data(), 1200, to).ok());
  ASSERT_TRUE((*rx)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());
  std::vector<uint8_t> buf(65536);
  auto first = (*rx)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->n, 1000u);
  auto second = (*rx)->ReadFrom(buf.data(), buf.size());
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->n, 1200u);
}

}  // namespace
}  // namespace kelpa::punch
