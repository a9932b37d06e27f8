// In-memory counters behind the limits that need no durable record: codes
// asked for per source address and failed logins.
// Tables that any caller can add keys to are bounded; when full, the entry
// that changed least recently goes first, so a flood of new keys cannot grow
// them without end. Counts that belong to an account are kept apart, where
// such a flood cannot reach them.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Failed logins, counted on several keys at once. Under a policy, after
// `free_failures` failures whose gaps are each under `window`, every attempt
// waits a delay that starts at the base delay (1 second unless set) and
// doubles with each further failure, up to `max_delay`.
//
// A key is kept (Key::kept) when it belongs to an account or one of its
// devices: those live in a table of their own, without eviction, until
// their window has passed; accounts are few and cost a verified phone each.
// Every other key (names that are no account, per-address keys) lives in the
// bounded table, where a flood of new keys pushes out only keys of its kind.
//
// An attempt counts as failed when it begins, before its password is
// hashed, so attempts made at once cannot pass a key together; a right
// password takes its count back afterwards.
class LoginThrottle {
 public:
  struct Policy {
    int free_failures;
    Clock::duration window;
    Clock::duration max_delay;
    bool success_clears;  // a right password clears the key (else it only takes its own count back)
  };
  // Per user name and source, and per user name and device: what a user
  // who mistypes meets.
  static constexpr Policy kPerCaller{5, std::chrono::minutes(15), std::chrono::seconds(60), true};
  // Per user name from every source together: a few guesses an hour once
  // saturated, kept for a day.
  static constexpr Policy kPerAccount{10, std::chrono::hours(24), std::chrono::minutes(20), false};

  struct Key {
    std::string name;
    const Policy* policy;
    bool kept = false;
  };

  explicit LoginThrottle(size_t max_keys = 100000, Clock::duration base_delay = std::chrono::seconds(1))
      : base_delay_(base_delay), keys_(max_keys) {}
  // Begins an attempt: zero, and one failure counted on every key; or how
  // long the key that waits longest must still wait, and nothing counted.
  Clock::duration Begin(const std::vector<Key>& keys, Clock::time_point now = Clock::now());
  // The attempt's password was right.
  void Succeeded(const std::vector<Key>& keys);
  // The attempt was not made after all: takes its count back.
  void TakeBack(const std::vector<Key>& keys);
  // Forgets the key's failures.
  void Clear(const std::string& name);

 private:
  struct Entry {
    Clock::time_point last;
    Clock::time_point next_try;
    int failures = 0;
    Clock::duration window{};
  };
  Entry* Find(const Key& k);
  Entry& Touch(const Key& k);
  // Drops kept entries whose window has passed (at most once a minute).
  void Sweep(Clock::time_point now);

  std::mutex mu_;
  Clock::duration base_delay_;
  Lru<Entry> keys_;
  std::unordered_map<std::string, Entry> kept_;
  Clock::time_point swept_;
};

}  // namespace kelpa::server
