// Changing a file's attributes below a share folder, found as every path of
// open_linux.h is (beneath the folder; links followed only inside it). Only
// regular files and folders are changed: anything else gives -EPERM.
// Functions return 0 on success and -errno on failure.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "shared/pb/fs.pb.h"

namespace kelpa::localfs {

// Sets the permission bits; bits beyond 0777 give -EPERM and change nothing.
int changeMode(const std::string& root, const std::string& rel, mode_t mode);
// Sets access and modification time as utimensat does (UTIME_NOW and
// UTIME_OMIT included).
int setTimes(const std::string& root, const std::string& rel, const struct timespec times[2]);
// The file system holding dir as statvfs gives it; all zeros on failure.
void diskStats(const std::string& dir, v1::StatfsResponse* out);

}  // namespace kelpa::localfs
