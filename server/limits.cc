/*
 * Implements the fixed-window counter and the login throttle, each taking its own mutex on every
 * public call. The throttle looks a key up either in kept_ or in the bounded Lru table, by the
 * key's kept flag. Begin counts a failure on every key before the password is checked, and
 * Succeeded or TakeBack lower it afterwards; Sweep prunes kept_ at the start of Begin.
 */
#include "server/limits.h"

#include <algorithm>

namespace kelpa::server {

bool WindowLimit::TryAdd(const std::string& key, Clock::time_point now, int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  Entry& e = keys_.Touch(key);
  // A new entry or an expired window restarts at now: with a 60 s window, an event 60 s after
  // start opens a new window with count 0.
  if (e.count == 0 || now - e.start >= window_) {
    e.start = now;
    e.count = 0;
  }
  // The whole weight must fit: with limit 10 and count 8, n 3 is refused and nothing counted.
  if (e.count + n > limit_) return false;
  e.count += n;
  return true;
}

LoginThrottle::Entry* LoginThrottle::Find(const Key& k) {
  if (!k.kept) return keys_.Find(k.name);
  auto it = kept_.find(k.name);
  return it == kept_.end() ? nullptr : &it->second;
}

LoginThrottle::Entry& LoginThrottle::Touch(const Key& k) { return k.kept ? kept_[k.name] : keys_.Touch(k.name); }

void LoginThrottle::Sweep(Clock::time_point now) {
  if (now - swept_ < std::chrono::minutes(1)) return;
  swept_ = now;
  for (auto it = kept_.begin(); it != kept_.end();) {
    const Entry& e = it->second;
    // A kept entry goes only when a full window has passed since its last failure and no wait
    // remains.
    if (now - e.last >= e.window && e.next_try <= now) {
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

Clock::duration LoginThrottle::Begin(const std::vector<Key>& keys, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Sweep(now);
  Clock::duration wait = Clock::duration::zero();
  for (const Key& k : keys) {
    Entry* e = Find(k);
    if (e && e->next_try > now) wait = std::max(wait, e->next_try - now);
  }
  // Nothing is counted while any key still waits.
  if (wait > Clock::duration::zero()) return wait;
  for (const Key& k : keys) {
    const Policy& p = *k.policy;
    Entry& e = Touch(k);
    // A failure after a gap of a full window starts the count again at 1.
    if (e.failures > 0 && now - e.last >= p.window) e.failures = 0;
    e.failures++;
    e.last = now;
    e.window = p.window;
    if (e.failures < p.free_failures) {
      e.next_try = now;
      continue;
    }
    // The base delay doubles per failure past free_failures, at most 20 times, capped at max_delay
    // or the base if larger: under kPerCaller with base 1 s, failure 5 waits 1 s, failure 7 waits
    // 4 s, failure 11 reaches 64 s and waits 60 s.
    int doublings = std::min(e.failures - p.free_failures, 20);
    Clock::duration delay = base_delay_ * (1 << doublings);
    e.next_try = now + std::min<Clock::duration>(delay, std::max(p.max_delay, base_delay_));
  }
  return Clock::duration::zero();
}

void LoginThrottle::Succeeded(const std::vector<Key>& keys) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Key& k : keys) {
    if (k.policy->success_clears) {
      if (k.kept) {
        kept_.erase(k.name);
      } else {
        keys_.Erase(k.name);
      }
    } else if (Entry* e = Find(k); e && e->failures > 0) {
      e->failures--;
    }
  }
}

void LoginThrottle::TakeBack(const std::vector<Key>& keys) {
  std::lock_guard<std::mutex> l(mu_);
  for (const Key& k : keys) {
    if (Entry* e = Find(k); e && e->failures > 0) e->failures--;
  }
}

void LoginThrottle::Clear(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  keys_.Erase(name);
  kept_.erase(name);
}

}  // namespace kelpa::server
