// Hole punching: the owner's punch listener and the offers it answers.
#include "desktop/internal/daemon/daemon.h"

namespace kelpa::daemon {

void Daemon::startPunchListener(const Context&) {}

void Daemon::onSignal(const v1::SignalEnvelope&) {}

}  // namespace kelpa::daemon
