// Test helpers for code that mounts: a private $HOME per test and a clean-up
// that never leaves a mount behind.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fuse/folder.h"

namespace kelpa::platform::fuse::testing {

// Sets $HOME to a fresh folder; on destruction detaches any mount still
// below it (without entering it) and removes the folder.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/kelpa-home-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    for (const std::string& m : mountsBelow(path_)) ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  static std::vector<std::string> mountsBelow(const std::string& dir) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      if (f >> id >> parent >> dev >> root >> point && point.rfind(dir + "/", 0) == 0) out.push_back(point);
    }
    return out;
  }

 private:
  std::string path_;
};

// Waits (up to thirty seconds) until path is or is no longer a mount.
inline bool WaitMounted(const std::string& path, bool mounted = true) {
  for (int i = 0; i < 3000; ++i) {
    if (IsMounted(path) == mounted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls pred every 10 ms for up to thirty seconds.
template <typename F>
bool WaitUntilTrue(F pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kelpa::platform::fuse::testing
