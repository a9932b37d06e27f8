// The owner's agent keeps a proven friend's connection whatever others
// make it hold: a stranger's flood of unfinished request bodies takes
// nothing from a friend who reads through his mount, and friends behind
// one home address are not closed for each other.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "tests/e2e_share/attacks.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

// Local ports of pid's established TCP connections to port.
std::set<int> ConnsTo(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != "01" || !inodes.count(inode)) continue;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    out.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return out;
}

// Bob reads a file Alice has just written, so that the read reaches her
// agent rather than his page cache.
bool ReadsThrough(const std::string& z, const std::string& owner, int round) {
  std::string name = "/round" + std::to_string(round) + ".txt", text = "round " + std::to_string(round);
  WriteText(owner + name, text);
  std::string out;
  return Sh("cat " + z + name, &out, 30000) == 0 && out == text;
}

class FriendsFirstTest : public MountedShareTest {};

// 40 connections from 8 addresses, each with 15 unfinished 1 MiB Write
// bodies, are far more than the agent lets gRPC hold for all connections;
// none of them ever passed a permission check, so none of it is taken
// from Bob's connection.
TEST_F(FriendsFirstTest, AStrangersWriteBodyFloodLeavesAFriendsMountServed) {
  rlimit fds{20000, 20000};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  ASSERT_TRUE(ReadsThrough(z, owner, 0)) << bob->Log();
  const pid_t bob_pid = bob->agent().process().pid();
  const std::set<int> before = ConnsTo(bob_pid, alice->fs_port);
  ASSERT_FALSE(before.empty()) << "Bob's mount has no direct connection to Alice's agent";

  auto flood = std::async(std::launch::async, [&] { return StrangerWriteBodies(alice->fs_port, 40, 8, 15); });
  int round = 1;
  // Bob reads on while the bodies come in, and for a while after.
  while (flood.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_TRUE(ReadsThrough(z, owner, round++)) << "Bob's read failed during the flood\n" << alice->Log();
  }
  auto held = flood.get();
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(ReadsThrough(z, owner, round++)) << "Bob's read failed under the flood\n" << alice->Log();
  EXPECT_EQ(ConnsTo(bob_pid, alice->fs_port), before) << "Bob's connection was closed and made anew";
  EXPECT_TRUE(alice->agent().process().Running());
}

// Friends behind one home address: Mallory holds as many connections as
// the limit per address, all proven; Bob, from the same address, still
// connects and reads, and none of hers is closed for him.
TEST(FriendsBehindOneAddress, AreNotClosedForEachOther) {
  auto o = OwnerSide::Make(0);
  ASSERT_TRUE(o);
  std::vector<Conn> hers;
  for (int i = 0; i < 16; i++) {
    auto c = o->mallory->Direct(o->malloryTicket.owner_addrs(0), o->malloryTicket.owner_pubkey(), o->mallory->dev);
    ASSERT_TRUE(c.ok()) << c.status().message();
    grpc::Status s = Files(*c, o->malloryTicket.token()).Stat(o->share);
    ASSERT_TRUE(s.ok()) << "Mallory's connection " << i << ": " << s.error_message();
    hers.push_back(std::move(*c));
  }
  EXPECT_TRUE(o->BobReads()) << "Bob, behind the same address, was turned away\n" << o->alice->Log();
  for (size_t i = 0; i < hers.size(); i++) {
    grpc::Status s = Files(hers[i], o->malloryTicket.token()).Stat(o->share);
    EXPECT_TRUE(s.ok()) << "Mallory's connection " << i << " was closed: " << s.error_message();
  }
}

}  // namespace
}  // namespace kelpa::testing
