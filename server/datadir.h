// The data folder: made (0700) when missing and locked for this process, so
// two servers never share one database.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa::server {

// Returns the descriptor that holds the lock; it stays open while the
// server runs.
Result<int> OpenDataDir(const std::string& dir);

}  // namespace kelpa::server
