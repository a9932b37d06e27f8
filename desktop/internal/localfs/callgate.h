// How much of something (running calls, bytes of replies on their way) the
// friends' devices may hold at once: per device, per friend's account and
// in all. A pass holds its amount until it is dropped; what finds no room
// is refused at once, never queued.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelpa::localfs {

class CallGate {
 public:
  struct Limits {
    size_t per_device = 0;
    size_t per_account = 0;
    size_t total = 0;
  };
  using Pass = std::shared_ptr<void>;

  explicit CallGate(Limits l) : st_(std::make_shared<State>()) { st_->limits = l; }
  void SetLimits(Limits l) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->limits = l;
  }

  // A pass for amount, or null when a limit says no. An empty account
  // counts only per device and in all. A single amount larger than a limit
  // is let in when nothing else is held there, so that one large reply is
  // never refused for ever.
  Pass admit(const std::string& device, const std::string& account, size_t amount) {
    State& s = *st_;
    std::lock_guard<std::mutex> lock(s.mu);
    size_t dev = at(s.devices, device), acct = account.empty() ? 0 : at(s.accounts, account);
    if (!fits(dev, amount, s.limits.per_device) || (!account.empty() && !fits(acct, amount, s.limits.per_account)) ||
        !fits(s.held, amount, s.limits.total))
      return nullptr;
    s.devices[device] += amount;
    if (!account.empty()) s.accounts[account] += amount;
    s.held += amount;
    auto st = st_;
    return Pass(new int(0), [st, device, account, amount](int* p) {
      delete p;
      std::lock_guard<std::mutex> lock(st->mu);
      st->held -= amount;
      take(st->devices, device, amount);
      if (!account.empty()) take(st->accounts, account, amount);
    });
  }

  size_t held() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->held;
  }

 private:
  struct State {
    std::mutex mu;  // guards everything below
    Limits limits;
    size_t held = 0;
    std::map<std::string, size_t> devices, accounts;
  };
  static size_t at(const std::map<std::string, size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  static bool fits(size_t now, size_t amount, size_t limit) {
    return limit == 0 || now + amount <= limit || now == 0;
  }
  static void take(std::map<std::string, size_t>& m, const std::string& k, size_t amount) {
    auto it = m.find(k);
    if (it == m.end()) return;
    it->second -= std::min(it->second, amount);
    if (it->second == 0) m.erase(it);
  }

  std::shared_ptr<State> st_;
};

}  // namespace kelpa::localfs
