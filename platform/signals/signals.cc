/*
 * Turns SIGINT, SIGTERM and SIGHUP into a one-time callback: the signals are blocked, read from a
 * signalfd by a dedicated watcher thread, and an eventfd lets the destructor wake that thread so
 * it can be joined.
 */
#include "platform/signals/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelpa::platform {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  // Threads started after this inherit the mask, so these signals stay pending for the signalfd
  // instead of running their default actions.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A UI that goes away must not kill us through a broken pipe write.
  signal(SIGPIPE, SIG_IGN);
}

StopSignalWatcher::StopSignalWatcher(int sigfd, int wake, std::function<void()> on_first)
    : sigfd_(sigfd), wake_(wake), on_first_(std::move(on_first)) {
  thread_ = std::thread([this] { Run(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
  close(sigfd_);
  close(wake_);
}

void StopSignalWatcher::Run() {
  bool seen = false;
  for (;;) {
    pollfd p[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake check comes first, so a pending signal cannot hold up shutdown.
    if (p[1].revents) return;
    signalfd_siginfo info;
    if (read(sigfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // Later notifications are read and dropped so they don't end the process.
    if (!seen) {
      seen = true;
      on_first_();
    }
  }
}

std::unique_ptr<StopSignalWatcher> WatchStopSignals(std::function<void()> on_first) {
  sigset_t set = StopSet();
  int sigfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigfd < 0) return nullptr;
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    close(sigfd);
    return nullptr;
  }
  return std::unique_ptr<StopSignalWatcher>(new StopSignalWatcher(sigfd, wake, std::move(on_first)));
}

}  // namespace kelpa::platform
