#include "desktop/internal/localfs/open_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "shared/base/utf8.h"

namespace kelpa::localfs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The kernel would take a name only up to its first NUL byte, and so act
// on another file than the one asked for.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

int openRoot(const std::string& root) {
  if (hasNul(root)) return -EINVAL;
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// openat2 below dirfd: ".." and links may move about inside but never out.
int beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
  if (hasNul(rel)) return -EINVAL;
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  // openat2 refuses any flag beside a few with O_PATH.
  if (!(flags & O_PATH)) flags |= O_NOCTTY;
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EXDEV) return -kEscapes;
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

// Opens the parent directory of rel below root and gives the last element.
int openParent(int rootfd, const std::string& rel, std::string* name) {
  if (hasNul(rel)) return -EINVAL;
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) {
    *name = rel;
    return beneath(rootfd, ".", O_PATH | O_DIRECTORY);
  }
  *name = rel.substr(slash + 1);
  return beneath(rootfd, rel.substr(0, slash), O_PATH | O_DIRECTORY);
}

// Why a folder is not replaced by a rename, as rename(2) would say it:
// EISDIR for a file moved onto it, ENOTEMPTY when it holds anything, and
// EEXIST for an empty one (which rename(2) would replace).
int refusedOverDir(int fromDir, const std::string& from, int toDir, const std::string& to) {
  struct stat st;
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return EISDIR;
  int fd = ::openat(toDir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return EEXIST;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return EEXIST;
  }
  int err = EEXIST;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
      err = ENOTEMPTY;
      break;
    }
  }
  ::closedir(d);
  return err;
}

// Makes the file (O_EXCL) with the bits of mode, or empties the one that is
// there, keeping its mode, as open(O_CREAT | O_TRUNC) does.
int createFile(int rootfd, const std::string& rel, int flags, mode_t mode) {
  mode &= 0777;
  // A file that goes between the two tries is made again.
  for (int tries = 0; tries < 4; ++tries) {
    int fd = beneath(rootfd, rel, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      // Adds back what this process's umask took, so there is never a
      // moment with more than asked; should it fail, fewer stay.
      (void)::fchmod(fd, mode);
      return fd;
    }
    if (fd != -EEXIST) return fd;
    fd = beneath(rootfd, rel, flags | O_TRUNC);
    if (fd != -ENOENT) return fd;
  }
  // A link to a file not there yet: made where it leads, as open would.
  return beneath(rootfd, rel, flags | O_CREAT | O_TRUNC, mode);
}

}  // namespace

int openFile(const std::string& root, const std::string& rel, OpenUse use, mode_t mode) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  // O_NONBLOCK keeps a FIFO in the folder from hanging the call; it changes
  // nothing for regular files.
  int flags = O_NONBLOCK;
  switch (use) {
    case OpenUse::kRead: flags |= O_RDONLY; break;
    case OpenUse::kReadWrite: flags |= O_RDWR; break;
    case OpenUse::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case OpenUse::kCreate: return createFile(r.get(), rel, flags | O_RDWR, mode);
  }
  return beneath(r.get(), rel, flags);
}

int openPath(const std::string& root, const std::string& rel) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  return beneath(r.get(), rel, O_PATH);
}

int statPath(const std::string& root, const std::string& rel, struct stat* st) {
  Fd f(openPath(root, rel));
  if (f.get() < 0) return f.get();
  return ::fstat(f.get(), st) == 0 ? 0 : -errno;
}

int openDir(const std::string& root, const std::string& rel) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  return beneath(r.get(), rel, O_RDONLY | O_DIRECTORY);
}

int listDir(const std::string& root, const std::string& rel, int dirfd, std::vector<DirEntry>* out, size_t* skipped) {
  int fd = ::dup(dirfd);
  if (fd < 0) return -errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      err = errno ? -errno : 0;
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    // A reply carries names as protobuf strings, which must be UTF-8: one
    // such name would make the whole listing unreadable for the friend.
    if (!ValidUTF8(name)) {
      if (skipped) (*skipped)++;
      continue;
    }
    DirEntry e{name, {}};
    if (::fstatat(dirfd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is shown as what it leads to, when that lies inside the folder.
    if (S_ISLNK(e.st.st_mode) && statPath(root, rel == "." ? name : rel + "/" + name, &e.st) != 0) continue;
    out->push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

int makeDir(const std::string& root, const std::string& rel, mode_t mode) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  std::string name;
  Fd p(openParent(r.get(), rel, &name));
  if (p.get() < 0) return p.get();
  mode &= 0777;
  if (::mkdirat(p.get(), name.c_str(), mode) != 0) return -errno;
  // As openFile: the bits asked, not fewer by this process's umask (should
  // that fail, fewer stay). Done on the folder just made, never on what a
  // name leads to.
  Fd d(::openat(p.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() >= 0) (void)::fchmod(d.get(), mode);
  return 0;
}

int removePath(const std::string& root, const std::string& rel) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  std::string name;
  Fd p(openParent(r.get(), rel, &name));
  if (p.get() < 0) return p.get();
  const char* n = name.c_str();
  if (::unlinkat(p.get(), n, 0) == 0) return 0;
  int fileErr = errno;
  if (::unlinkat(p.get(), n, AT_REMOVEDIR) == 0) return 0;
  int dirErr = errno;
  struct stat st;
  if (::fstatat(p.get(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return -fileErr;
  if (S_ISDIR(st.st_mode)) return -dirErr;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) &&
      ::fchmodat(p.get(), n, (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::unlinkat(p.get(), n, 0) == 0)
    return 0;
  return -fileErr;
}

int removeDir(const std::string& root, const std::string& rel) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  std::string name;
  Fd p(openParent(r.get(), rel, &name));
  if (p.get() < 0) return p.get();
  return ::unlinkat(p.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int movePath(const std::string& root, const std::string& from, const std::string& to, struct stat* moved) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  std::string fromName, toName;
  Fd fp(openParent(r.get(), from, &fromName));
  if (fp.get() < 0) return fp.get();
  Fd tp(openParent(r.get(), to, &toName));
  if (tp.get() < 0) return tp.get();
  struct stat st;
  unsigned flags = 0;
  if (::fstatat(tp.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    flags = RENAME_NOREPLACE;
  if (::renameat2(fp.get(), fromName.c_str(), tp.get(), toName.c_str(), flags) != 0) {
    int err = errno;
    if (err == EEXIST && flags == RENAME_NOREPLACE) err = refusedOverDir(fp.get(), fromName, tp.get(), toName);
    return -err;
  }
  // Done even when what was moved is gone again by now: then *moved is zeros.
  if (moved && ::fstatat(tp.get(), toName.c_str(), moved, AT_SYMLINK_NOFOLLOW) != 0)
    std::memset(moved, 0, sizeof *moved);
  return 0;
}

int removeIfSame(const std::string& root, const std::string& rel, uint64_t dev, uint64_t ino) {
  Fd r(openRoot(root));
  if (r.get() < 0) return r.get();
  std::string name;
  Fd p(openParent(r.get(), rel, &name));
  if (p.get() < 0) return p.get();
  struct stat st;
  if (::fstatat(p.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != dev || static_cast<uint64_t>(st.st_ino) != ino)
    return -ESTALE;
  return ::unlinkat(p.get(), name.c_str(), 0) == 0 ? 0 : -errno;
}

int64_t readAt(int fd, char* buf, size_t n, int64_t off, bool* eof) {
  *eof = false;
  if (off < 0) return -EINVAL;
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (got == 0) {
      *eof = true;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int writeAt(int fd, const char* buf, size_t n, int64_t off) {
  if (off < 0) return -EINVAL;
  size_t done = 0;
  while (done < n) {
    ssize_t put = ::pwrite(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<size_t>(put);
  }
  return 0;
}

// The same for every name of one file, without handing out the owner's
// inode numbers as they are.
static uint64_t linkId(const struct stat& st) {
  static const uint64_t key = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  uint64_t x = (static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) << 47)) + key;
  // splitmix64's finaliser.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x != 0 ? x : 1;
}

v1::FileInfo fileInfo(const std::string& name, const struct stat& st) {
  v1::FileInfo fi;
  fi.set_name(name);
  fi.set_size(st.st_size);
  bool dir = S_ISDIR(st.st_mode);
  fi.set_mode(st.st_mode & 0777);
  fi.set_owner_mode(true);
  fi.set_mtime_unix(st.st_mtim.tv_sec);
  fi.set_mtime_nsec(static_cast<uint32_t>(st.st_mtim.tv_nsec));
  fi.set_atime_unix(st.st_atim.tv_sec);
  fi.set_atime_nsec(static_cast<uint32_t>(st.st_atim.tv_nsec));
  fi.set_ctime_unix(st.st_ctim.tv_sec);
  fi.set_ctime_nsec(static_cast<uint32_t>(st.st_ctim.tv_nsec));
  fi.set_is_dir(dir);
  if (!dir && st.st_nlink > 1) fi.set_link_id(linkId(st));
  return fi;
}

std::string errorText(int err) {
  if (err == kEscapes) return "path escapes share root";
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace kelpa::localfs
