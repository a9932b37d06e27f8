// Starting the agent beside the UI and ending it again.
#pragma once

#include <sys/types.h>

#include <string>

#include "shared/base/status.h"

namespace kp {

// Starts path with no arguments, the UI's environment and current folder,
// standard input from /dev/null and a process group of its own (so signals
// meant for the UI's terminal do not reach it).
kelpa::Result<pid_t> StartHidden(const std::string& path);

// Asks the process to stop (SIGTERM), gives it a few seconds, then kills it;
// reaps it either way.
void EndProcess(pid_t pid);

}  // namespace kp
