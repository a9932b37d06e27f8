// Benchmarks that start servers on fixed or loopback ports run inside a
// private network namespace: started outside one, a benchmark runs itself
// again through scripts/in-netns (needs root), with `marker` set in its
// environment so that the second run knows.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelpa::bench {

inline int RunInNetns(const char* marker, int argc, char** argv) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return perror("readlink /proc/self/exe"), 1;
  std::vector<std::string> args = {KELPA_SOURCE_DIR "/scripts/in-netns", std::string(self, static_cast<size_t>(n))};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  setenv(marker, "1", 1);
  execv(av[0], av.data());
  perror("exec scripts/in-netns");
  return 1;
}

}  // namespace kelpa::bench
