// The agent's line logger: "YYYY/MM/DD HH:MM:SS text" on standard error.
#pragma once

#include <string>

namespace kelpa::platform {

void Log(const std::string& line);

}  // namespace kelpa::platform
