// A friend's mount whose connection to the owner ends: two real agents, the
// owner's restarted under a mount that is reading and writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

class ReconnectE2ETest : public MountedShareTest {};

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool Reconnecting(const json& info) { return info.value("state", "") == "reconnecting"; }

TEST_F(ReconnectE2ETest, TheOwnersAgentRestartedUnderAMountThatReadsAndWrites) {
  const std::string a = randomBytes(1 << 20, 1), b = randomBytes(1 << 20, 2), c = randomBytes(1 << 20, 3);
  int w = ::open((z + "/log.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(w, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(w, a.data(), a.size(), 0), static_cast<ssize_t>(a.size())) << std::strerror(errno);
  ASSERT_EQ(::fsync(w), 0) << std::strerror(errno);
  // Opened before the restart, read only after it.
  int r = ::open((z + "/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);

  std::atomic<int> madeWhileAway{-1};
  std::thread away;
  alice->Restart([&] {
    // A call made while the owner is away waits for it to come back.
    away = std::thread([&] { madeWhileAway = ::mkdir((z + "/made-while-away").c_str(), 0755) == 0 ? 0 : errno; });
    EXPECT_TRUE(WaitUntil(20000, [&] { return Reconnecting(Info()); })) << "MountInfo: " << Info().dump();
    // Answered at once; carried out once the owner is back.
    EXPECT_EQ(::pwrite(w, b.data(), b.size(), 1 << 20), static_cast<ssize_t>(b.size())) << std::strerror(errno);
  });
  ASSERT_TRUE(alice->Start());
  away.join();
  EXPECT_EQ(madeWhileAway.load(), 0) << std::strerror(madeWhileAway.load());
  EXPECT_TRUE(fs::is_directory(owner + "/made-while-away"));
  EXPECT_TRUE(WaitUntil(30000, [&] { return !Reconnecting(Info()); })) << Info().dump();
  EXPECT_EQ(Info(), json({{"kind", 1}, {"mounted", true}, {"point", "Z:"}}));

  char buf[64] = {};
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 16) << std::strerror(errno);
  EXPECT_EQ(std::string(buf), "hello from alice");
  ::close(r);
  ASSERT_EQ(::pwrite(w, c.data(), c.size(), 2 << 20), static_cast<ssize_t>(c.size())) << std::strerror(errno);
  EXPECT_EQ(::close(w), 0) << std::strerror(errno);
  EXPECT_TRUE(ReadFile(owner + "/log.bin") == a + b + c) << "the file on the owner's disk is not what was written";

  std::string out;
  EXPECT_EQ(Sh("ls " + z, &out), 0) << out;
  EXPECT_NE(out.find("made-while-away"), std::string::npos) << out;
  EXPECT_NE(bob->Log().find("reconnected to the owner"), std::string::npos) << bob->Log();
}

}  // namespace
}  // namespace kelpa::testing
