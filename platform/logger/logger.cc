/*
 * Stamps each line with local time, ends it with a newline, and writes it to standard error.
 */
#include "platform/logger/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kelpa::platform {

void Log(const std::string& line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = std::string(ts) + " " + line;
  if (out.empty() || out.back() != '\n') out += '\n';
  // Only the write and flush hold the lock, so whole lines never interleave.
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelpa::platform
