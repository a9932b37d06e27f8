// A file unlinked through a friend's mount while it is open stays on the
// owner's disk under the name the mount gives it; when the owner's agent
// ends before the mount closes it, the agent's next start removes it, and
// nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "shared/base/hidden.h"
#include "tests/e2e_share/consumer.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

// Names in dir of the mount's own hidden form.
std::vector<std::string> MountHidden(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (MountHiddenName(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

class HiddenE2ETest : public MountedShareTest {};

TEST_F(HiddenE2ETest, WhatAMountHidBeforeTheOwnersCrashGoesAtHerNextStart) {
  WriteText(owner + "/open.txt", "kept open");
  WriteText(owner + "/.fuse_hidden_notes", "the owner's own");
  int fd = ::open((z + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((z + "/open.txt").c_str()), 0) << std::strerror(errno);
  std::vector<std::string> hidden = MountHidden(owner);
  ASSERT_EQ(hidden.size(), 1u) << "the mount hid the open file under a name of another form";
  char buf[16] = {0};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 9) << "the open file is no longer readable";

  alice->Kill();
  ASSERT_TRUE(alice->RestartAgent());
  ASSERT_TRUE(alice->Start());
  EXPECT_FALSE(fs::exists(owner + "/" + hidden[0])) << alice->Log();
  EXPECT_EQ(ReadFile(owner + "/.fuse_hidden_notes"), "the owner's own");
  EXPECT_EQ(ReadFile(owner + "/hello.txt"), "hello from alice");
  ::close(fd);
}

}  // namespace
}  // namespace kelpa::testing
