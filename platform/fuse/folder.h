// The folders mounts live in.
#pragma once

#include <cstdint>
#include <string>

#include "shared/base/status.h"

namespace kelpa::platform::fuse {

// Whether something is mounted at the absolute path (by the mount table, so
// the folder itself is never touched).
bool IsMounted(const std::string& path);
// The device ("major:minor") of the mount at path, empty when none.
std::string MountDevice(const std::string& path);

// A claim on the folders of one parent: an exclusive lock on the parent,
// held from the checks until the mount is in place, so that two mounts (of
// this process or of another) never both pass the checks for one folder
// and stack.
class FolderClaim {
 public:
  FolderClaim() = default;
  ~FolderClaim() { Release(); }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  void Hold(int fd);
  void Release();

 private:
  int fd_ = -1;
};

// Claims the folder, makes it when missing (created tells whether it was),
// and refuses it when it already holds a mount or is not empty. A dead mount of ours there (no process serves it any more) is
// detached first. Gives the folder's real path, as the mount table shows it.
Result<std::string> PrepareFolder(const std::string& folder, bool* created, FolderClaim* claim);

// Detaches the mount at path when it is one of ours that no process serves
// (its folder answers "Transport endpoint is not connected"); true when
// nothing is mounted there afterwards.
bool DetachIfDead(const std::string& path);
// The same for every mount below the mount root, as an agent starts: a
// crashed agent's mounts are no longer "in use".
void DetachDeadMounts();

// Whether a mount folder is taken: it holds a mount, or exists and is not an
// empty folder. A folder that cannot be looked at counts as taken.
bool InUse(const std::string& folder);
// The drives whose folders below the mount root are in use, bit 0 for A:,
// as the system's logical-drive mask reports drives.
uint32_t LogicalDrives();

}  // namespace kelpa::platform::fuse
