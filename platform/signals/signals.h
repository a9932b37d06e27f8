// Interrupt and terminate notifications. BlockStopSignals must run in main
// before any other thread starts, so that only the watcher receives them.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace kelpa::platform {

void BlockStopSignals();

// The thread that waits for stop signals; destroying it stops the thread
// and waits for it (never from inside on_first). Signals that come later
// stay blocked and do nothing.
class StopSignalWatcher {
 public:
  ~StopSignalWatcher();

 private:
  friend std::unique_ptr<StopSignalWatcher> WatchStopSignals(std::function<void()> on_first);
  StopSignalWatcher(int sigfd, int wake, std::function<void()> on_first);
  void Run();

  int sigfd_;  // signalfd of the stop set
  int wake_;     // eventfd: the destructor asks the thread to leave
  std::function<void()> on_first_;
  std::thread thread_;
};

// Starts the watcher: on_first runs once, on its thread, on the first
// SIGINT, SIGTERM or SIGHUP; later signals are not acted on. Null when the
// watcher cannot be set up.
[[nodiscard]] std::unique_ptr<StopSignalWatcher> WatchStopSignals(std::function<void()> on_first);

}  // namespace kelpa::platform
