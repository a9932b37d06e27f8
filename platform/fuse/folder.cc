/*
 * Maps mount requests (a drive letter or a volume prefix) to folders below the mount root, reads
 * the kernel's mount table, and prepares or judges those folders. MountTable parses
 * /proc/self/mountinfo into ordered entries, and TopMount, IsMounted and MountDevice use the last
 * entry at a path. PrepareFolder takes an exclusive flock on the parent through a FolderClaim,
 * detaches a dead mount of ours through DetachIfDead, then makes the folder or requires the
 * existing one to be an empty directory. The caller keeps the claim until its mount is in place.
 * InUse and LogicalDrives report on the same conditions without changing anything.
 */
#include "platform/fuse/folder.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/configdir/configdir.h"
#include "platform/fuse/host.h"
#include "platform/logger/logger.h"

namespace kelpa::platform::fuse {

namespace {

// Mount points in the mount table escape blanks, tabs, newlines and
// backslashes as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(s[i + 1]) && std::isdigit(s[i + 2]) &&
        std::isdigit(s[i + 3])) {
      // Example: the mount point a\040b becomes "a b", since 0*64 + 4*8 + 0 = 32.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gives false both when dir holds an entry other than . and .. and when it cannot be opened; why
// tells the two apart, holding the strerror text in the second case.
bool isEmptyDir(const std::string& dir, std::string* why) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  bool empty = true;
  // Stops at the first real entry, so a large folder is not read to its end.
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

namespace {

// dev is the major:minor field, point the unescaped mount point and type the file-system type
// after the "-" separator.
struct MountEntry {
  std::string dev, point, type;
};

// The mount table, in order: later entries lie on top of earlier ones.
std::vector<MountEntry> MountTable() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, f, type;
    // The first five fields are id, parent id, major:minor, root and mount point; a line short of
    // these is skipped.
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    // Optional fields vary in number, so everything up to "-" is skipped to reach the type.
    while (fields >> f && f != "-") {
    }
    fields >> type;
    out.push_back({dev, unescape(point), type});
  }
  return out;
}

// The top mount at path, if any.
std::optional<MountEntry> TopMount(const std::string& path) {
  std::optional<MountEntry> found;
  // Each match overwrites found, so the last match, the one on top, is returned; no match leaves
  // it empty.
  for (auto& e : MountTable())
    if (e.point == path) found = std::move(e);
  return found;
}

}  // namespace

std::string MountDevice(const std::string& path) {
  auto e = TopMount(path);
  return e ? e->dev : "";
}

bool IsMounted(const std::string& path) { return TopMount(path).has_value(); }

// Every option must be --VolumePrefix=...; the last one wins. A drive such as "d:" gives root/D
// and ignores any prefix. Without a drive, the prefix \kelpa\a@b gives root/net/a@b.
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
  // The length-3 string keeps NUL as a third character, so a segment with NUL, '/' or '\' is
  // refused and the result stays exactly one folder below net; ".", ".." and an empty segment are
  // refused too.
  if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return Status::Error("fuse: no drive and no usable volume prefix " + Quote(prefix));
  return JoinPath(JoinPath(*root, "net"), seg);
}

// Takes ownership of fd and closes any earlier one first, so a claim holds at most one lock.
void FolderClaim::Hold(int fd) {
  Release();
  fd_ = fd;
}

void FolderClaim::Release() {
  // Closing the descriptor drops its flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// True when nothing is left at path. A live mount, or any mount not of type fuse.kelpa, is left
// alone and gives false, as does a dead one that could not be detached.
bool DetachIfDead(const std::string& path) {
  auto top = TopMount(path);
  if (!top) return true;
  struct stat st;
  if (top->type != "fuse.kelpa" || ::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  // MNT_DETACH unmounts lazily, so a dead mount that is still referenced goes away too.
  if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno == EPERM) {
    // Without the right to unmount, the FUSE helper may still do it for us.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // The helper's exit status is not looked at; the mount table read below decides the result.
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  bool gone = !IsMounted(path);
  if (gone) Log("fuse: detached a dead mount at " + path);
  return gone;
}

void DetachDeadMounts() {
  auto root = MountRoot();
  if (!root.ok()) return;
  char real[PATH_MAX];
  if (::realpath(root->c_str(), real) == nullptr) return;
  // The trailing "/" matches only mounts strictly below the root, not the root itself or a sibling
  // whose name merely starts with it.
  std::string below = std::string(real) + "/";
  std::vector<std::string> points;
  // Points are gathered first, since detaching changes the mount table that DetachIfDead reads
  // again.
  for (const auto& e : MountTable())
    if (e.point.rfind(below, 0) == 0) points.push_back(e.point);
  for (const auto& p : points) (void)DetachIfDead(p);
}

// On failures after the lock is taken, claim still holds it; releasing it is left to the caller,
// through Release or the claim's destructor.
Result<std::string> PrepareFolder(const std::string& folder, bool* created, FolderClaim* claim) {
  *created = false;
  std::string parent = DirName(folder);
  Status s = MakeDirs(parent);
  if (!s.ok()) return s.Wrap("fuse");
  char real[PATH_MAX];
  if (::realpath(parent.c_str(), real) == nullptr)
    return Status::Error("fuse: " + parent + ": " + std::strerror(errno));
  // The resolved parent makes path match mount table entries; with no '/' in folder, npos + 1
  // wraps to 0 and the whole name is taken.
  std::string path = JoinPath(real, folder.substr(folder.rfind('/') + 1));
  int fd = ::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error("fuse: open " + std::string(real) + ": " + std::strerror(errno));
  // The lock is retried while a signal interrupts it, and is kept through the checks below and the
  // caller's mount.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  claim->Hold(fd);
  if (!DetachIfDead(path)) return Status::Error("fuse: " + path + " is in use: already a mount");
  if (::mkdir(path.c_str(), 0700) == 0) {
    *created = true;
    return path;
  }
  if (errno != EEXIST) return Status::Error("fuse: mkdir " + path + ": " + std::strerror(errno));
  struct stat st;
  // lstat keeps a symlink to a directory from counting as a folder.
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
  // When the parent cannot be resolved, the folder is checked as given.
  if (::realpath(DirName(folder).c_str(), real) != nullptr)
    path = JoinPath(real, folder.substr(folder.rfind('/') + 1));
  if (IsMounted(path)) return true;
  struct stat st;
  // A missing folder is free; any other lstat failure counts as taken.
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISDIR(st.st_mode)) return true;
  std::string why;
  return !isEmptyDir(path, &why);
}

// Example: only D and Z in use gives (1 << 3) | (1 << 25). Without a mount root the mask is 0.
uint32_t LogicalDrives() {
  auto root = MountRoot();
  if (!root.ok()) return 0;
  uint32_t mask = 0;
  for (int i = 0; i < 26; ++i)
    if (InUse(JoinPath(*root, std::string(1, static_cast<char>('A' + i))))) mask |= 1u << i;
  return mask;
}

}  // namespace kelpa::platform::fuse
