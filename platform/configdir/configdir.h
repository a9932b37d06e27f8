// Where per-user files live on this platform: the roaming application-data
// directory (configuration), the per-user data directory (the sealing key),
// the runtime directory (local pipes) and the mount root.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa::platform {

// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> RoamingAppDataDir();
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> UserDataDir();
// $XDG_RUNTIME_DIR/kelpa, else /tmp/kelpa-UID (not created here).
std::string PipeDir();
// $HOME/kelpa.
Result<std::string> MountRoot();

// Creates dir and its parents with mode 0700 where missing.
Status MakeDirs(const std::string& dir, unsigned mode = 0700);
// Joins path elements with '/'.
std::string JoinPath(const std::string& a, const std::string& b);
std::string DirName(const std::string& path);

}  // namespace kelpa::platform
