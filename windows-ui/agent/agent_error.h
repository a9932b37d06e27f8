#pragma once

#include <stdexcept>
#include <string>

namespace kp {

// An error text (UTF-8) for the user to see.
class AgentError : public std::runtime_error {
 public:
  explicit AgentError(const std::string& utf8) : std::runtime_error(utf8) {}
};

}  // namespace kp
