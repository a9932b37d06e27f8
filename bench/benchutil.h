// Small pieces the benchmarks share.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::bench {

// Runs this program again inside a private network namespace through
// scripts/in-netns (needs root), with marker set in the environment so that
// the second run knows where it is. Returns only on failure.
inline int RerunInNetns(const char* source_dir, const char* marker, int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return perror("readlink /proc/self/exe"), 1;
  std::vector<std::string> args = {std::string(source_dir) + "/scripts/in-netns",
                                   std::string(self, static_cast<size_t>(n))};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  setenv(marker, "1", 1);
  execv(av[0], av.data());
  perror("exec scripts/in-netns");
  return 1;
}

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Drops the file's pages from the page cache, so the next read fetches them.
inline void DropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// What a process has used so far: CPU seconds (user and system) and page
// faults that found no page (minor faults: memory it touched afresh).
struct Usage {
  double cpu = 0;
  double faults = 0;
};
inline Usage UsageOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Usage u;
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return u;
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 10) u.faults = std::stod(field);
    if (i >= 14) u.cpu += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));  // utime, stime
  }
  return u;
}
inline Usage operator-(const Usage& a, const Usage& b) { return {a.cpu - b.cpu, a.faults - b.faults}; }

// A process's resident memory, threads and open descriptors at one moment;
// -1 where /proc did not say.
struct Sample {
  long rss_kib = -1;
  int threads = -1, fds = -1;
  double rss_mib() const { return static_cast<double>(rss_kib) / 1024; }
};
inline Sample Take(int pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream f(proc + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") f >> s.rss_kib;
    if (key == "Threads:") f >> s.threads;
  }
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
  if (ec) return s;
  s.fds = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    s.fds++;
  }
  return s;
}

// The most of each a process reached while this watched it (a sample every
// 20 ms on a thread of its own).
class Peak {
 public:
  explicit Peak(int pid) : t_([this, pid] {
    while (!stop_) {
      Sample s = Take(pid);
      {
        std::lock_guard<std::mutex> l(mu_);
        most_.rss_kib = std::max(most_.rss_kib, s.rss_kib);
        most_.threads = std::max(most_.threads, s.threads);
        most_.fds = std::max(most_.fds, s.fds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~Peak() {
    stop_ = true;
    t_.join();
  }
  Peak(const Peak&) = delete;
  Peak& operator=(const Peak&) = delete;
  Sample most() {
    std::lock_guard<std::mutex> l(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  Sample most_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace kelpa::bench
