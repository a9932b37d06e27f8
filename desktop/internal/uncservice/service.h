// The UNC request pipe "\\.\pipe\kelpa-unc": a local program asks the agent
// to mount or unmount a friend's share under its network path, one request
// line per connection.
#pragma once

#include <string>

#include "shared/base/context.h"
#include "shared/base/status.h"

namespace kelpa::uncservice {

inline constexpr const char* kPipeName = "\\\\.\\pipe\\kelpa-unc";

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status MountUNCByName(const std::string& user, const std::string& share) = 0;
  virtual void UnmountUNCByName(const std::string& user, const std::string& share) = 0;
};

// Serves the pipe until ctx ends, then ends the clients still connected
// and returns once none of them is being served.
void Run(const Context& ctx, Backend* backend);
// Run in a task of its own; returns at once.
void Start(const Context& ctx, Backend* backend);

// The reply line (without "\n") to one request line.
std::string handleLine(const std::string& line, Backend* backend);

}  // namespace kelpa::uncservice
