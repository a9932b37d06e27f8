// Runs a file system as a mounted volume: at a drive ("Z:") or, with the
// option of VolumeOpts, under a network path.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fuse/host.h"
#include "shared/base/status.h"

namespace kelpa::mount {

class Mounter {
 public:
  explicit Mounter(std::shared_ptr<platform::fuse::FileSystem> fs);
  // Unmounts a mount still running; does not wait for the host task.
  ~Mounter();
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;

  // Mounts and returns once the mount has run for 2 seconds, or with
  // "mount exited immediately" / "mount failed (is fuse3 installed, /dev/fuse
  // usable and the mountpoint free?)" when it ended or failed before. Started
  // once.
  Status Start(const std::string& mountpoint, const std::vector<std::string>& options);
  // Unmounts (see Host::Unmount) and returns once the host task has ended;
  // false when it is not mounted.
  bool Stop();
  // Waits up to timeout for the host task to end; true when it has.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state;
};

std::unique_ptr<Mounter> New(std::shared_ptr<platform::fuse::FileSystem> fs);

// The one option that puts a volume under the network path of prefix.
std::vector<std::string> VolumeOpts(const std::string& prefix);

}  // namespace kelpa::mount
