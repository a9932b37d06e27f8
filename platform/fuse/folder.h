// The folders mounts live in.
#pragma once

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

}  // namespace kelpa::platform::fuse
