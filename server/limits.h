// In-memory counters behind the limits that need no durable record: codes
// asked for per source address and failed logins per name and address.
// Both tables are bounded; when full, the entry that changed least recently
// goes first, so a flood of new keys cannot grow them without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelpa::server {

using Clock = std::chrono::steady_clock;

// A bounded key -> T table with least-recently-touched eviction. Not locked.
template <class T>
class Lru {
 public:
  explicit Lru(size_t max) : max_(max) {}
  T& Touch(const std::string& key) {
    auto it = m_.find(key);
    if (it != m_.end()) {
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    if (m_.size() >= max_) {
      m_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    return m_.emplace(key, std::make_pair(T{}, order_.begin())).first->second.first;
  }
  T* Find(const std::string& key) {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second.first;
  }
  void Erase(const std::string& key) {
    auto it = m_.find(key);
    if (it == m_.end()) return;
    order_.erase(it->second.second);
    m_.erase(it);
  }

 private:
  size_t max_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::pair<T, std::list<std::string>::iterator>> m_;
};

// At most `limit` events per key in each window that starts with the key's
// first event.
class WindowLimit {
 public:
  WindowLimit(int64_t limit, Clock::duration window, size_t max_keys = 100000)
      : limit_(limit), window_(window), keys_(max_keys) {}
  // Counts one event of weight n; false (and nothing counted) when it would
  // take the key past its limit.
  bool TryAdd(const std::string& key, Clock::time_point now = Clock::now(), int64_t n = 1);

 private:
  struct Entry {
    Clock::time_point start;
    int64_t count = 0;
  };
  std::mutex mu_;
  int64_t limit_;
  Clock::duration window_;
  Lru<Entry> keys_;
};

// Failed logins: after kFreeFailures failures whose gaps are each under
// 15 minutes, every attempt waits a delay that starts at 1 second and
// doubles with each further failure, up to kMaxDelay. Success clears it.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr auto kWindow = std::chrono::minutes(15);
  static constexpr auto kMaxDelay = std::chrono::seconds(60);

  explicit LoginThrottle(size_t max_keys = 100000) : keys_(max_keys) {}
  // How long the key must still wait before its next attempt (zero: now).
  Clock::duration Wait(const std::string& key, Clock::time_point now = Clock::now());
  void Failed(const std::string& key, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& key);

 private:
  struct Entry {
    Clock::time_point last;
    Clock::time_point next_try;
    int failures = 0;
  };
  std::mutex mu_;
  Lru<Entry> keys_;
};

}  // namespace kelpa::server
