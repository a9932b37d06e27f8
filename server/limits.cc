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

Clock::duration LoginThrottle::Begin(const std::vector<Key>& keys, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Clock::duration wait = Clock::duration::zero();
  for (const Key& k : keys) {
    Entry* e = keys_.Find(k.name);
    if (e && e->next_try > now) wait = std::max(wait, e->next_try - now);
  }
  if (wait > Clock::duration::zero()) return wait;
  for (const Key& k : keys) {
    const Policy& p = *k.policy;
    Entry& e = keys_.Touch(k.name);
    if (e.failures > 0 && now - e.last >= p.window) e.failures = 0;
    e.failures++;
    e.last = now;
    if (e.failures < p.free_failures) {
      e.next_try = now;
      continue;
    }
    int doublings = std::min(e.failures - p.free_failures, 20);
    Clock::duration delay = std::chrono::seconds(1) * (1 << doublings);
    e.next_try = now + std::min<Clock::duration>(delay, p.max_delay);
  }
  return Clock::duration::zero();
}

void LoginThrottle::Succeeded(const std::vector<Key>& keys) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Key& k : keys) {
    if (k.policy->success_clears) {
      keys_.Erase(k.name);
    } else if (Entry* e = keys_.Find(k.name); e && e->failures > 0) {
      e->failures--;
    }
  }
}

void LoginThrottle::Clear(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  keys_.Erase(name);
}

}  // namespace kelpa::server
