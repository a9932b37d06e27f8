/*
 * Prepares the server's data folder, making it when missing, and takes an exclusive advisory lock
 * on a file inside it, so a second server pointed at the same folder fails at start. The lock
 * lives as long as the returned descriptor stays open.
 */
#include "server/datadir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelpa::server {

Result<int> OpenDataDir(const std::string& dir) {
  auto fail = [&](const std::string& why) {
    return Status(Code::kFailedPrecondition, "data folder " + Quote(dir) + " " + why);
  };
  if (dir.empty()) return fail("is empty");
  std::error_code ec;
  // The error_code overload does not throw; a missing path simply reports as not existing.
  auto st = std::filesystem::status(dir, ec);
  if (std::filesystem::exists(st)) {
    if (!std::filesystem::is_directory(st)) return fail("is not a folder");
  } else {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot be made: " + ec.message());
    // Sets the mode explicitly after creation, so the result does not depend on the process umask.
    chmod(dir.c_str(), 0700);
  }
  std::string lock = dir + "/kelpa-server.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("is not usable: " + std::string(std::strerror(errno)));
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting for the
  // other process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return fail("is in use by another kelpa-server");
    return fail("cannot be locked: " + std::string(std::strerror(e)));
  }
  return fd;
}

}  // namespace kelpa::server
