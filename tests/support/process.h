// Test support: temporary folders and child processes with their own
// environment, ended and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelpa::testing {

// A fresh folder under /tmp, removed (with everything in it) at the end.
class TempDir {
 public:
  // A fresh folder below parent (/tmp unless told), removed with all in it.
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Where the programs under test were built.
std::string BinDir();

class Process {
 public:
  // Starts argv[0] with the current environment plus env; stderr (and
  // stdout) go to log_path when given.
  // With open_files, the child starts at that limit of open files (soft
  // and hard).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          const std::string& log_path = "", long open_files = 0);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends sig and waits up to timeout_ms for the exit; -1 if still running.
  int Signal(int sig, int timeout_ms = 10000);
  // Waits up to timeout_ms; the exit status, 128+signal, or -1.
  int Wait(int timeout_ms = 10000);
  void Kill();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
// Polls until pred() holds or timeout_ms passes.
bool WaitUntil(int timeout_ms, const std::function<bool()>& pred);

}  // namespace kelpa::testing
