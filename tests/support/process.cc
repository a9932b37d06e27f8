/*
 * Runs the programs under test as child processes and gives tests throwaway folders and polling
 * helpers. Process forks, sets the child's file limit, environment and standard streams, then
 * execs. Wait, Signal and Kill share reaped_ and status_, so the child is reaped once and later
 * calls return the stored status.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelpa::testing {

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/kelpa-testXXXXXX";
  // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string BinDir() { return KELPA_BIN_DIR; }

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 const std::string& log_path, long open_files) {
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    if (open_files > 0) {
      rlimit l{static_cast<rlim_t>(open_files), static_cast<rlim_t>(open_files)};
      // Exit codes 126 and 127 tell a failed limit apart from a failed exec in Wait's status.
      if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
    }
    // Only the listed names are overwritten; the rest of the test's environment is inherited.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!log_path.empty()) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    // stdin comes from /dev/null, so the child does not read the test's own input.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Signals the test blocked must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path.
    execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() { Kill(); }

bool Process::Running() { return Wait(0) == -1; }

int Process::Wait(int timeout_ms) {
  // Once reaped, the stored status is returned without waiting again.
  if (reaped_) return status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A death by signal maps to 128 plus its number, so SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // With a timeout of 0 the child is checked exactly once, which is what Running relies on.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Process::Signal(int sig, int timeout_ms) {
  if (reaped_) return status_;
  kill(pid_, sig);
  return Wait(timeout_ms);
}

void Process::Kill() {
  // Skips a failed fork and a child that was already reaped.
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  Wait(10000);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file leaves the stream empty, so the result is "".
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(int timeout_ms, const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

}  // namespace kelpa::testing
