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

// Makes the folder when missing (created tells whether it was) and refuses it
// when it already holds a mount or is not empty. Gives the folder's real
// path, as the mount table will show it.
Result<std::string> PrepareFolder(const std::string& folder, bool* created);

// Whether a mount folder is taken: it holds a mount, or exists and is not an
// empty folder. A folder that cannot be looked at counts as taken.
bool InUse(const std::string& folder);
// The drives whose folders below the mount root are in use, bit 0 for A:,
// as the system's logical-drive mask reports drives.
uint32_t LogicalDrives();

}  // namespace kelpa::platform::fuse
