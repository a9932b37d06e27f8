// Mounts against the agent's own end: two requests for one drive at once,
// a stop signal while a mount is under way, a dead mount left by a crash,
// and threads that end with the core.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

// Whether the folder can be looked at (a dead mount answers ENOTCONN).
bool Reachable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class StopE2ETest : public SharePairTest {};

TEST_F(StopE2ETest, TwoRequestsForOneDriveAtOnceMountOnlyOne) {
  std::string docs = AddShare(*alice, "docs", alice->Folder("docs"));
  ASSERT_FALSE(docs.empty());
  Grant(*alice, photos, *bob, "ro");
  Grant(*alice, docs, *bob, "ro");
  std::string errs[2];
  std::thread first([&] { errs[0] = bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}); });
  std::thread second([&] { errs[1] = bob->Error("Mount", {{"share_id", docs}, {"mountpoint", "Z:"}}); });
  first.join();
  second.join();
  const std::string z = bob->MountPath("Z");
  EXPECT_EQ(MountsAt(z), 1);
  EXPECT_EQ((errs[0].empty() ? 1 : 0) + (errs[1].empty() ? 1 : 0), 1) << errs[0] << " | " << errs[1];
  for (const auto& e : errs) {
    if (!e.empty()) {
      EXPECT_EQ(e.rfind("mount: ", 0), 0u) << e;
    }
  }
}

TEST_F(StopE2ETest, AStopSignalDuringAMountLeavesNothingMounted) {
  Grant(*alice, photos, *bob, "ro");
  const std::string z = bob->MountPath("Z");
  std::thread mounting([&] { (void)bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}); });
  // The volume shows up about two seconds before the mount counts as done.
  bool seen = WaitUntil(60000, [&] { return MountsAt(z) == 1; });
  int status = bob->agent().process().Signal(SIGTERM, 60000);
  mounting.join();
  ASSERT_TRUE(seen) << "the mount never appeared: " << bob->Log();
  EXPECT_EQ(status, 0) << bob->Log();
  EXPECT_EQ(MountsAt(z), 0) << bob->Log();
  // The folder the mount made is gone again, and no dead mount stands there.
  EXPECT_TRUE(Reachable(z) || errno == ENOENT) << std::strerror(errno);
}

TEST_F(StopE2ETest, ADeadMountLeftByACrashIsDetachedByTheNextAgent) {
  Grant(*alice, photos, *bob, "ro");
  const std::string z = bob->MountPath("Z");
  ASSERT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}), "");
  bob->Kill();
  ASSERT_TRUE(WaitUntil(30000, [&] { return !Reachable(z) && errno == ENOTCONN; }))
      << "the crash left no dead mount";
  ASSERT_TRUE(bob->RestartAgent());
  // The new agent frees the folder as it starts, before any mount.
  EXPECT_EQ(MountsAt(z), 0);
  EXPECT_NE(bob->Log().find("detached a dead mount"), std::string::npos) << bob->Log();
  ASSERT_TRUE(bob->Start());
  EXPECT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}), "");
  EXPECT_EQ(MountsAt(z), 1);
  EXPECT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");
}

std::string ThreadNames(pid_t pid) {
  std::string names;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = ReadFile(dir + "/" + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names += comm + ",";
  }
  ::closedir(d);
  return names;
}

int Threads(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Stopping the core while its daemon, pump, UNC service, a mount and its
// ticket refresher run leaves none of their threads behind.
TEST_F(StopE2ETest, StopLeavesNoThreadOfTheCoreBehind) {
  Grant(*alice, photos, *bob, "ro");
  pid_t pid = bob->agent().process().pid();
  bob->Ok("Logout");
  ASSERT_TRUE(bob->Login().ok());
  // What runs before Start: the pipe server, its connections, the server
  // client. Let it settle first.
  int before = Threads(pid);
  std::string beforeNames;
  ASSERT_TRUE(WaitUntil(30000, [&] {
    int now = Threads(pid);
    bool same = now == before;
    before = now;
    beforeNames = ThreadNames(pid);
    return same;
  }));
  ASSERT_TRUE(bob->Start());
  ASSERT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}), "");
  ASSERT_EQ(UncRequest(*bob, R"({"op":"ping"})" "\n"), std::vector<std::string>{R"({"ok":true})"});
  int running = Threads(pid);
  EXPECT_GT(running, before);
  bob->Ok("Logout");
  EXPECT_EQ(MountsAt(bob->MountPath("Z")), 0);
  int after = -1;
  // The FUSE library's own workers can take some seconds to see a lazily
  // detached mount go; everything else has ended when Stop returns.
  bool back = WaitUntil(30000, [&] { return (after = Threads(pid)) <= before; });
  EXPECT_TRUE(back) << "threads before Start " << before << ", while running " << running << ", 30 s after Stop "
                    << after << "\nbefore: " << beforeNames << "\nafter: " << ThreadNames(pid);
}

}  // namespace
}  // namespace kelpa::testing
