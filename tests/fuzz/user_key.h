// For fuzz targets whose input may hold sealed values: a private data
// folder with a fixed per-user key, so that seeds sealed under it open. The
// folder goes when the process exits.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelpa::fuzz {

inline constexpr char kUserKey[] = "kelpa fuzz user key, 32 bytes!!!";

inline void UseFixedUserKey() {
  static char tmpl[] = "/tmp/kelpa-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  });
  std::string dir = std::string(tmpl) + "/kelpa";
  if (mkdir(dir.c_str(), 0700) != 0) abort();
  FILE* f = std::fopen((dir + "/user.key").c_str(), "wb");
  if (!f || std::fwrite(kUserKey, 1, 32, f) != 32 || std::fclose(f) != 0) abort();
  setenv("XDG_DATA_HOME", tmpl, 1);
}

}  // namespace kelpa::fuzz
