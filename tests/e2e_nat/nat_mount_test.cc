// A mount between two agents that each sit behind a home router of their
// own, with the central server on the "internet" between the routers and
// direct TCP between the agents refused: the mount goes through a punched
// QUIC path; with UDP between the routers dropped too, it falls back to the
// relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "tests/e2e_nat/netlab.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Spill(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return out.good();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool Mounted(const std::string& dir) {
  return Slurp("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

// Takes a mount left behind by a failed test away, so the home folder can
// be removed without reaching into it.
struct UnmountAtEnd {
  std::string dir;
  ~UnmountAtEnd() {
    if (Mounted(dir)) (void)!std::system(("umount -l '" + dir + "'").c_str());
  }
};

TEST(NatMount, PunchedQuicPathThenRelayWhenUdpIsBlocked) {
  NatLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error();

  std::unique_ptr<TestServer> srv;
  ASSERT_TRUE(lab.In(lab.internet(), [&] {
    auto s = TestServer::Start({"", std::string(NatLab::kServerIp) + ":4443", std::string(NatLab::kServerIp) + ":4444"});
    if (s.ok()) srv = std::move(*s);
    else ADD_FAILURE() << s.status().message();
  }));
  ASSERT_TRUE(srv);

  std::unique_ptr<User> owner, consumer;
  ASSERT_TRUE(lab.In(lab.hostA(), [&] { owner = std::make_unique<User>(); }));
  ASSERT_TRUE(lab.In(lab.hostB(), [&] { consumer = std::make_unique<User>(); }));
  const std::string point = consumer->home() + "/kelpa/Z";
  UnmountAtEnd unmount{point};

  ASSERT_TRUE(owner->RegisterAndStart(*srv, "ayi").ok());
  ASSERT_TRUE(consumer->RegisterAndStart(*srv, "bao").ok());
  MakeFriends(*owner, *consumer);

  const std::string folder = owner->home() + "/docs";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(Spill(folder + "/hello.txt", "你好, from behind router A\n"));
  auto share = owner->Ok("AddShare", {{"name", "docs"}, {"description", ""}, {"local_path", folder}});
  ASSERT_TRUE(share.is_object());
  const std::string share_id = share.value("share_id", "");
  ASSERT_FALSE(share_id.empty()) << share.dump();
  owner->Ok("GrantShare", {{"share_id", share_id}, {"grantee_type", "friend"}, {"grantee_id", consumer->id},
                           {"perm", "rw"}});

  // The owner's punch socket learned its public address (router A's) from
  // the server's responder.
  std::smatch up;
  std::string log;
  ASSERT_TRUE(WaitUntil(20000, [&] {
    log = owner->agent().Log();
    static const std::regex line(R"(punch listener up: candidates=\[10\.77\.1\.2:(\d+) 192\.0\.2\.2:\d+\])");
    return std::regex_search(log, up, line);
  })) << log;

  // Punched: the agents cannot reach each other over TCP, so whatever
  // the mount carries crosses the internet as UDP.
  const int64_t udp_before = lab.ForwardedUdpBytes();
  ASSERT_GE(udp_before, 0);
  ASSERT_TRUE(consumer->Ok("Mount", {{"share_id", share_id}, {"mountpoint", "Z:"}}).is_object())
      << consumer->agent().Log();
  ASSERT_TRUE(Mounted(point));
  EXPECT_EQ(Slurp(point + "/hello.txt"), "你好, from behind router A\n");
  const std::string punched = RandomBytes(3 << 20, 1);
  ASSERT_TRUE(Spill(point + "/from-b.bin", punched));
  EXPECT_EQ(Slurp(point + "/from-b.bin"), punched);
  EXPECT_EQ(Slurp(folder + "/from-b.bin"), punched);
  EXPECT_GE(lab.ForwardedUdpBytes() - udp_before, static_cast<int64_t>(punched.size()));

  consumer->Ok("Unmount", {{"share_id", share_id}});
  ASSERT_TRUE(WaitUntil(10000, [&] { return !Mounted(point); }));

  // Relayed: with UDP between the routers dropped as well, only the
  // server's relay is left, and none of the mount's bytes is forwarded.
  ASSERT_TRUE(lab.BlockUdp()) << lab.error();
  const int64_t udp_blocked = lab.ForwardedUdpBytes();
  ASSERT_TRUE(consumer->Ok("Mount", {{"share_id", share_id}, {"mountpoint", "Z:"}}).is_object())
      << consumer->agent().Log();
  ASSERT_TRUE(Mounted(point));
  EXPECT_EQ(Slurp(point + "/from-b.bin"), punched);
  const std::string relayed = RandomBytes(1 << 20, 2);
  ASSERT_TRUE(Spill(point + "/relayed.bin", relayed));
  EXPECT_EQ(Slurp(folder + "/relayed.bin"), relayed);
  EXPECT_EQ(lab.ForwardedUdpBytes(), udp_blocked);

  consumer->Ok("Unmount", {{"share_id", share_id}});
  EXPECT_TRUE(WaitUntil(10000, [&] { return !Mounted(point); }));
}

}  // namespace
}  // namespace kelpa::testing
