/*
 * Launches the agent as a child process and later stops it. StartHidden spawns the program in its
 * own process group. EndProcess sends SIGTERM, checks for exit for up to five seconds, then sends
 * SIGKILL and reaps the child.
 */
#include "agent/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kp {

kelpa::Result<pid_t> StartHidden(const std::string& path) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These signals are reset to their default action in the child, so an ignore disposition set in
  // the UI is not inherited.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns its error number instead of setting errno, so rc is passed to strerror.
  if (rc != 0) return kelpa::Status::Error("start " + path + ": " + std::strerror(rc));
  return pid;
}

void EndProcess(pid_t pid) {
  // A zero or negative pid would make kill signal a whole process group or every process.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // Stops once the child is reaped, or once waitpid fails for a reason other than an interrupt,
    // such as the pid not being a child.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kp
