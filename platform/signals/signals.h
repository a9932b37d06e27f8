// Interrupt and terminate notifications. BlockStopSignals must run in main
// before any other thread starts, so that only the watcher receives them.
#pragma once

#include <functional>

namespace kelpa::platform {

void BlockStopSignals();
// Starts a detached watcher that calls on_first once, on the first SIGINT
// or SIGTERM; later signals are not acted on.
void WatchStopSignals(std::function<void()> on_first);

}  // namespace kelpa::platform
