// The name the FUSE library gives a file unlinked or replaced while open:
// the mount keeps it under that name on the owner's disk until its last
// close. The owner's side knows it too, to clean up after a mount that died.
#pragma once

#include <string>

namespace kelpa {

// Whether the last part of a path is such a name.
inline bool HiddenName(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 12, ".fuse_hidden") == 0;
}

}  // namespace kelpa
