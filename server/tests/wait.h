// Polling helpers for state the server reaches asynchronously (a stream
// becomes registered shortly after it opens).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelpa::testing {

inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace kelpa::testing
