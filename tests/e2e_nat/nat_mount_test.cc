// A mount between two agents that each sit behind a home router of their
// own, with the central server on the "internet" between the routers and
// direct TCP between the agents refused: the mount goes through a punched
// QUIC path; with UDP between the routers dropped too, it falls back to the
// relay; with some datagrams lost on the way, the punched mount still
// carries everything unchanged.
#include <gtest/gtest.h>
#include <openssl/sha.h>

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

std::string Sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) out += {hex[b >> 4], hex[b & 15]};
  return out;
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

// Two agents behind routers of their own, the owner sharing a folder
// with the consumer, read-write.
class NatMount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_TRUE(lab.In(lab.internet(), [&] {
      auto s =
          TestServer::Start({"", std::string(NatLab::kServerIp) + ":4443", std::string(NatLab::kServerIp) + ":4444"});
      if (s.ok()) srv = std::move(*s);
      else ADD_FAILURE() << s.status().message();
    }));
    ASSERT_TRUE(srv);
    ASSERT_TRUE(lab.In(lab.hostA(), [&] { owner = std::make_unique<User>(); }));
    ASSERT_TRUE(lab.In(lab.hostB(), [&] { consumer = std::make_unique<User>(); }));
    point = consumer->home() + "/kelpa/Z";
    unmount.dir = point;

    ASSERT_TRUE(owner->RegisterAndStart(*srv, "ayi").ok());
    ASSERT_TRUE(consumer->RegisterAndStart(*srv, "bao").ok());
    MakeFriends(*owner, *consumer);

    folder = owner->home() + "/docs";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(Spill(folder + "/hello.txt", "你好, from behind router A\n"));
    auto share = owner->Ok("AddShare", {{"name", "docs"}, {"description", ""}, {"local_path", folder}});
    ASSERT_TRUE(share.is_object());
    share_id = share.value("share_id", "");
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
  }

  void Mount() {
    ASSERT_TRUE(consumer->Ok("Mount", {{"share_id", share_id}, {"mountpoint", "Z:"}}).is_object())
        << consumer->agent().Log();
    ASSERT_TRUE(Mounted(point));
  }
  void Unmount() {
    consumer->Ok("Unmount", {{"share_id", share_id}});
    EXPECT_TRUE(WaitUntil(30000, [&] { return !Mounted(point); })) << "waited for " << point << " to be unmounted";
  }

  NatLab lab;
  std::unique_ptr<TestServer> srv;
  std::unique_ptr<User> owner, consumer;
  std::string point, folder, share_id;
  UnmountAtEnd unmount;
};

TEST_F(NatMount, PunchedQuicPathThenRelayWhenUdpIsBlocked) {
  // Punched: the agents cannot reach each other over TCP, so whatever
  // the mount carries crosses the internet as UDP.
  const int64_t udp_before = lab.ForwardedUdpBytes();
  ASSERT_GE(udp_before, 0);
  ASSERT_NO_FATAL_FAILURE(Mount());
  EXPECT_EQ(Slurp(point + "/hello.txt"), "你好, from behind router A\n");
  const std::string punched = RandomBytes(3 << 20, 1);
  ASSERT_TRUE(Spill(point + "/from-b.bin", punched));
  EXPECT_EQ(Slurp(point + "/from-b.bin"), punched);
  EXPECT_EQ(Slurp(folder + "/from-b.bin"), punched);
  EXPECT_GE(lab.ForwardedUdpBytes() - udp_before, static_cast<int64_t>(punched.size()));

  ASSERT_NO_FATAL_FAILURE(Unmount());

  // Relayed: with UDP between the routers dropped as well, only the
  // server's relay is left, and none of the mount's bytes is forwarded.
  ASSERT_TRUE(lab.BlockUdp()) << lab.error();
  const int64_t udp_blocked = lab.ForwardedUdpBytes();
  ASSERT_NO_FATAL_FAILURE(Mount());
  EXPECT_EQ(Slurp(point + "/from-b.bin"), punched);
  const std::string relayed = RandomBytes(1 << 20, 2);
  ASSERT_TRUE(Spill(point + "/relayed.bin", relayed));
  EXPECT_EQ(Slurp(folder + "/relayed.bin"), relayed);
  EXPECT_EQ(lab.ForwardedUdpBytes(), udp_blocked);
  Unmount();
}

// One datagram in a hundred between the routers is lost, at random: the
// punched mount carries 64 MiB each way unchanged.
TEST_F(NatMount, PunchedMountSurvivesOnePercentDatagramLoss) {
  ASSERT_TRUE(lab.DropUdpRandomly(0.01)) << lab.error();
  const int64_t udp_before = lab.ForwardedUdpBytes();
  ASSERT_NO_FATAL_FAILURE(Mount());
  const std::string up = RandomBytes(64 << 20, 3);
  ASSERT_TRUE(Spill(point + "/up.bin", up));
  EXPECT_EQ(Sha256(Slurp(folder + "/up.bin")), Sha256(up));
  const std::string down = RandomBytes(64 << 20, 4);
  ASSERT_TRUE(Spill(folder + "/down.bin", down));
  EXPECT_EQ(Sha256(Slurp(point + "/down.bin")), Sha256(down));
  // Both crossed the internet as UDP: the path was the punched one.
  EXPECT_GE(lab.ForwardedUdpBytes() - udp_before, static_cast<int64_t>(up.size() + down.size()));
  Unmount();
}

}  // namespace
}  // namespace kelpa::testing
