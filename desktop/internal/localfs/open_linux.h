// Local file access below a share folder. Every path is taken relative to
// the share's folder ("." for the folder itself) and walked by the kernel with
// RESOLVE_BENEATH, so neither ".." nor a symbolic link can lead a peer out of
// the folder. A path or folder with a NUL byte in it is refused (EINVAL).
// Functions return 0 (or a descriptor) on success and -errno on failure.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/pb/fs.pb.h"

namespace kelpa::localfs {

// The error a walk gives when the path would have left the share's folder
// (kept apart from a real EXDEV, which a rename across mounts gives).
inline constexpr int kEscapes = 1 << 20;

enum class OpenUse { kRead, kReadWrite, kAppend, kCreate };

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the file for the given use; an existing file's mode is never
// changed, so a file without the write bit cannot be opened for writing
// unless the system lets this user write anyway. A file kCreate makes gets
// exactly the permission bits of mode (this process's umask is not applied:
// the caller's was). Returns the fd or -errno.
int openFile(const std::string& root, const std::string& rel, OpenUse use, mode_t mode = 0666);
// Information of the path, following links that stay inside the folder.
int statPath(const std::string& root, const std::string& rel, struct stat* st);
// An O_PATH descriptor of what the path names, found as statPath finds it.
int openPath(const std::string& root, const std::string& rel);

struct DirEntry {
  std::string name;
  struct stat st;
};
// Opens a directory for listing (fd or -errno), then lists it sorted by name;
// entries whose information cannot be read (links that leave the folder,
// vanished entries) are skipped, and so are names that are not UTF-8,
// counted in *skipped when given.
int openDir(const std::string& root, const std::string& rel);
int listDir(const std::string& root, const std::string& rel, int dirfd, std::vector<DirEntry>* out,
            size_t* skipped = nullptr);

// Makes a folder with exactly the permission bits of mode, as openFile does.
int makeDir(const std::string& root, const std::string& rel, mode_t mode = 0777);
// Deletes a file, else an empty directory, else a read-only file after giving
// it the write bit. The error is the directory removal's for a directory.
int removePath(const std::string& root, const std::string& rel);
// Removes an empty directory and nothing else (-ENOTDIR for a file).
int removeDir(const std::string& root, const std::string& rel);
// Moves, replacing an existing file; an existing directory is never replaced
// (-EISDIR for a file moved onto one, -ENOTEMPTY for a folder onto one that
// holds anything, else -EEXIST).
// *moved, when given, gets what now stands at to (not following a link;
// zeros when it is gone again).
int movePath(const std::string& root, const std::string& from, const std::string& to, struct stat* moved = nullptr);
// Deletes what stands at rel (not a directory) only while it is still the
// file with that device and inode; -ESTALE when another stands there.
int removeIfSame(const std::string& root, const std::string& rel, uint64_t dev, uint64_t ino);

// Reads up to n bytes at off, repeating short reads; eof is set when the end
// of the file was met. Returns the count or -errno.
int64_t readAt(int fd, char* buf, size_t n, int64_t off, bool* eof);
// Writes all n bytes at off. Returns 0 or -errno.
int writeAt(int fd, const char* buf, size_t n, int64_t off);

v1::FileInfo fileInfo(const std::string& name, const struct stat& st);
std::string errorText(int err);

}  // namespace kelpa::localfs
