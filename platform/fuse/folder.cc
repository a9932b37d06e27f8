#include "platform/fuse/folder.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/configdir/configdir.h"
#include "platform/fuse/host.h"

namespace kelpa::platform::fuse {

namespace {

// Mount points in the mount table escape blanks, tabs, newlines and
// backslashes as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(s[i + 1]) && std::isdigit(s[i + 2]) &&
        std::isdigit(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isEmptyDir(const std::string& dir, std::string* why) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  bool empty = true;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      empty = false;
      *why = "not empty";
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

std::string MountDevice(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point && unescape(point) == path) found = dev;
  }
  return found;  // the last one is on top
}

bool IsMounted(const std::string& path) { return !MountDevice(path).empty(); }

Result<std::string> MountFolder(const std::string& mountpoint, const std::vector<std::string>& options) {
  auto root = MountRoot();
  if (!root.ok()) return root.status().Wrap("fuse");
  std::string prefix;
  for (const std::string& opt : options) {
    const std::string key = "--VolumePrefix=";
    if (opt.compare(0, key.size(), key) != 0) return Status::Error("fuse: unsupported option " + Quote(opt));
    prefix = opt.substr(key.size());
  }
  if (!mountpoint.empty()) {
    if (mountpoint.size() != 2 || mountpoint[1] != ':' || !std::isalpha(static_cast<unsigned char>(mountpoint[0])))
      return Status::Error("fuse: not a drive: " + Quote(mountpoint));
    return JoinPath(*root, std::string(1, static_cast<char>(std::toupper(mountpoint[0]))));
  }
  const std::string head = "\\kelpa\\";
  std::string seg = prefix.compare(0, head.size(), head) == 0 ? prefix.substr(head.size()) : "";
  if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return Status::Error("fuse: no drive and no usable volume prefix " + Quote(prefix));
  return JoinPath(JoinPath(*root, "net"), seg);
}

Result<std::string> PrepareFolder(const std::string& folder, bool* created) {
  *created = false;
  std::string parent = DirName(folder);
  Status s = MakeDirs(parent);
  if (!s.ok()) return s.Wrap("fuse");
  char real[PATH_MAX];
  if (::realpath(parent.c_str(), real) == nullptr)
    return Status::Error("fuse: " + parent + ": " + std::strerror(errno));
  std::string path = JoinPath(real, folder.substr(folder.rfind('/') + 1));
  if (IsMounted(path)) return Status::Error("fuse: " + path + " is in use: already a mount");
  if (::mkdir(path.c_str(), 0700) == 0) {
    *created = true;
    return path;
  }
  if (errno != EEXIST) return Status::Error("fuse: mkdir " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::Error("fuse: " + path + " is in use: not a folder");
  std::string why;
  if (!isEmptyDir(path, &why)) return Status::Error("fuse: " + path + " is in use: " + why);
  return path;
}

bool InUse(const std::string& folder) {
  // The mount table names the real path; the folder itself is looked at only
  // when nothing is mounted there.
  std::string path = folder;
  char real[PATH_MAX];
  if (::realpath(DirName(folder).c_str(), real) != nullptr)
    path = JoinPath(real, folder.substr(folder.rfind('/') + 1));
  if (IsMounted(path)) return true;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISDIR(st.st_mode)) return true;
  std::string why;
  return !isEmptyDir(path, &why);
}

uint32_t LogicalDrives() {
  auto root = MountRoot();
  if (!root.ok()) return 0;
  uint32_t mask = 0;
  for (int i = 0; i < 26; ++i)
    if (InUse(JoinPath(*root, std::string(1, static_cast<char>('A' + i))))) mask |= 1u << i;
  return mask;
}

}  // namespace kelpa::platform::fuse
