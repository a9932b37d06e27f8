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

// Whether the last part of a path is exactly what the library makes:
// ".fuse_hidden" and sixteen lower-case hex digits (the node's number and a
// counter, eight each). Other names that merely start the same way, such
// as a user's own ".fuse_hidden_notes", are never taken for one.
inline bool MountHiddenName(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t at = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - at != 28 || !HiddenName(path)) return false;
  for (size_t i = at + 12; i < path.size(); ++i) {
    char c = path[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kelpa
