#include "desktop/internal/localfs/attrs_linux.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "desktop/internal/localfs/open_linux.h"

namespace kelpa::localfs {

namespace {

// What rel names, as a path the kernel resolves to that very file without
// walking any name again; -errno when it cannot be found or is neither a
// regular file nor a folder.
int pinned(const std::string& root, const std::string& rel, Fd* f, std::string* path) {
  *f = Fd(openPath(root, rel));
  if (f->get() < 0) return f->get();
  struct stat st;
  if (::fstat(f->get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -EPERM;
  *path = "/proc/self/fd/" + std::to_string(f->get());
  return 0;
}

}  // namespace

int changeMode(const std::string& root, const std::string& rel, mode_t mode) {
  if (mode & ~static_cast<mode_t>(0777)) return -EPERM;
  Fd f;
  std::string path;
  if (int err = pinned(root, rel, &f, &path); err < 0) return err;
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, 0) == 0 ? 0 : -errno;
}

int setTimes(const std::string& root, const std::string& rel, const struct timespec times[2]) {
  Fd f;
  std::string path;
  if (int err = pinned(root, rel, &f, &path); err < 0) return err;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : -errno;
}

void diskStats(const std::string& dir, v1::StatfsResponse* out) {
  out->Clear();
  struct statvfs vs;
  if (::statvfs(dir.c_str(), &vs) != 0) return;
  out->set_total_bytes(static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize);
  out->set_free_bytes(static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize);
  out->set_block_size(vs.f_frsize);
  out->set_blocks(vs.f_blocks);
  out->set_blocks_free(vs.f_bfree);
  out->set_blocks_avail(vs.f_bavail);
  out->set_files(vs.f_files);
  out->set_files_free(vs.f_ffree);
  out->set_files_avail(vs.f_favail);
  out->set_name_max(vs.f_namemax);
}

}  // namespace kelpa::localfs
