#include "platform/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A UI that goes away must not kill us through a broken pipe write.
  signal(SIGPIPE, SIG_IGN);
}

void WatchStopSignals(std::function<void()> on_first) {
  std::thread([fn = std::move(on_first)] {
    sigset_t set = StopSet();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    fn();
    // Keep absorbing later notifications so they don't end the process.
    for (;;) sigwait(&set, &sig);
  }).detach();
}

}  // namespace kelpa::platform
