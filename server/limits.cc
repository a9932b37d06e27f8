#include "server/limits.h"

#include <algorithm>

namespace kelpa::server {

bool WindowLimit::TryAdd(const std::string& key, Clock::time_point now, int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = keys_.Touch(key);
  if (e.count == 0 || now - e.start >= window_) {
    e.start = now;
    e.count = 0;
  }
  if (e.count + n > limit_) return false;
  e.count += n;
  return true;
}

Clock::duration LoginThrottle::Wait(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = keys_.Find(key);
  if (!e || e->next_try <= now) return Clock::duration::zero();
  return e->next_try - now;
}

void LoginThrottle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = keys_.Touch(key);
  if (e.failures > 0 && now - e.last >= kWindow) e.failures = 0;
  e.failures++;
  e.last = now;
  if (e.failures < kFreeFailures) {
    e.next_try = now;
    return;
  }
  int doublings = std::min(e.failures - kFreeFailures, 6);
  Clock::duration delay = std::chrono::seconds(1) * (1 << doublings);
  e.next_try = now + std::min<Clock::duration>(delay, kMaxDelay);
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  keys_.Erase(key);
}

}  // namespace kelpa::server
