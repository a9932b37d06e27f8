// A FUSE file-system host over libfuse3, loaded at run time. A FileSystem
// provides path operations; a Host runs one at a folder under the mount root:
// the drive "Z:" at $HOME/kelpa/Z, the volume prefix \kelpa\SEG at
// $HOME/kelpa/net/SEG.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/status.h"

struct fuse;

namespace kelpa::platform::fuse {

class WriteBehind;

// The file handle of something opened without one.
inline constexpr uint64_t kNoHandle = ~uint64_t{0};

// Adds one directory entry (attributes may be null); false when the listing
// is full and the caller should stop.
using Filler = std::function<bool(const std::string& name, const struct stat* st)>;

// Path operations, called from the host's threads, several at a time. Paths
// begin with "/" and are "/"-separated. Results are 0 (or a byte count) or
// -errno; every operation left alone answers -ENOSYS.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual void Init() {}
  virtual void Destroy() {}
  virtual int Statfs(const std::string& path, struct statvfs* st) { return -ENOSYS; }
  virtual int Getattr(const std::string& path, struct stat* st, uint64_t fh) { return -ENOSYS; }
  virtual int Readdir(const std::string& path, const Filler& fill, int64_t offset, uint64_t fh) { return -ENOSYS; }
  virtual int Opendir(const std::string& path, uint64_t* fh) { return -ENOSYS; }
  virtual int Releasedir(const std::string& path, uint64_t fh) { return -ENOSYS; }
  virtual int Fsyncdir(const std::string& path, bool datasync, uint64_t fh) { return -ENOSYS; }
  virtual int Open(const std::string& path, int flags, uint64_t* fh) { return -ENOSYS; }
  virtual int Create(const std::string& path, int flags, mode_t mode, uint64_t* fh) { return -ENOSYS; }
  virtual int Read(const std::string& path, char* buf, size_t size, int64_t offset, uint64_t fh) { return -ENOSYS; }
  virtual int Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) {
    return -ENOSYS;
  }
  virtual int Flush(const std::string& path, uint64_t fh) { return -ENOSYS; }
  virtual int Fsync(const std::string& path, bool datasync, uint64_t fh) { return -ENOSYS; }
  virtual int Release(const std::string& path, uint64_t fh) { return -ENOSYS; }
  virtual int Truncate(const std::string& path, int64_t size, uint64_t fh) { return -ENOSYS; }
  virtual int Mkdir(const std::string& path, mode_t mode) { return -ENOSYS; }
  virtual int Mknod(const std::string& path, mode_t mode, dev_t dev) { return -ENOSYS; }
  virtual int Unlink(const std::string& path) { return -ENOSYS; }
  virtual int Rmdir(const std::string& path) { return -ENOSYS; }
  virtual int Rename(const std::string& from, const std::string& to) { return -ENOSYS; }
  virtual int Link(const std::string& from, const std::string& to) { return -ENOSYS; }
  virtual int Symlink(const std::string& target, const std::string& path) { return -ENOSYS; }
  virtual int Readlink(const std::string& path, char* buf, size_t size) { return -ENOSYS; }
  virtual int Chmod(const std::string& path, mode_t mode, uint64_t fh) { return -ENOSYS; }
  virtual int Chown(const std::string& path, uid_t uid, gid_t gid, uint64_t fh) { return -ENOSYS; }
  virtual int Utimens(const std::string& path, const struct timespec tv[2], uint64_t fh) { return -ENOSYS; }
  virtual int Access(const std::string& path, int mask) { return -ENOSYS; }
  virtual int Setxattr(const std::string& path, const std::string& name, const char* value, size_t size, int flags) {
    return -ENOSYS;
  }
  virtual int Getxattr(const std::string& path, const std::string& name, char* value, size_t size) {
    return -ENOSYS;
  }
  virtual int Listxattr(const std::string& path, char* list, size_t size) { return -ENOSYS; }
  virtual int Removexattr(const std::string& path, const std::string& name) { return -ENOSYS; }

  // For a file with several names (hard links): a number, not 0, the same
  // for each of them, of the file open as fh; Getattr gives it as st_ino.
  // 0 (and st_ino 0) for anything else.
  virtual uint64_t Node(const std::string& path, uint64_t fh) { return 0; }
  // How long one call may take at most; stopping waits no longer than
  // that for the writes still queued.
  virtual std::chrono::milliseconds CallDeadline() const { return std::chrono::seconds(30); }
};

// The folder that a mount point (a drive letter and colon) or, with an empty
// mount point, the option "--VolumePrefix=\kelpa\SEG" stands for.
Result<std::string> MountFolder(const std::string& mountpoint, const std::vector<std::string>& options);

// User and group of the process behind the request being served on this
// thread; false outside a request.
bool CallerIds(uid_t* uid, gid_t* gid);

class Host {
 public:
  explicit Host(FileSystem* fs) : fs_(fs) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the file system in the calling thread until it is unmounted. Ok
  // when a mount that succeeded has ended; otherwise why mounting failed (no
  // libfuse3, a bad mount point, a folder in use).
  Status Mount(const std::string& mountpoint, const std::vector<std::string>& options);
  // Ends a running mount: the writes already answered are carried out (for
  // at most one call's deadline), then its loop stops, even with files
  // still open, and the folder is unmounted. Returns once the loop has
  // ended (or, should calls in flight hang, after two more deadlines).
  // False when not mounted.
  bool Unmount();

 private:
  FileSystem* fs_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  struct ::fuse* f_ = nullptr;  // set while the loop runs
  std::shared_ptr<WriteBehind> writes_;  // the loop's, while it runs
  std::string folder_;                   // where it is mounted
  std::atomic<bool> stopping_{false};    // Unmount has begun
  bool unmounted_ = false;
  bool ended_ = false;  // the last mount's loop is over and its state gone
};

}  // namespace kelpa::platform::fuse
