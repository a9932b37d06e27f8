// How much of something (running calls, bytes of replies on their way, open
// handles) the friends' devices may hold at once: per device, per friend's
// account and in all. A pass holds its amount until it is dropped; what finds
// no room is refused at once, never queued.
//
// So that an account holding nothing always gets in, whatever the others
// hold, part of the total can be kept as reserves: the first `reserve` of
// each account's holding comes out of a pool of `reserves` that nobody can
// take beyond his own reserve, and only what an account holds past it comes
// out of the rest of the total. The busy share the rest between them; each
// account, busy or not, keeps its reserve.
#pragma once

#include <algorithm>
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
    size_t reserve = 0;   // of each account, out of reserves; 0: none
    size_t reserves = 0;  // part of total kept for accounts' reserves
  };
  // Which limit said no.
  enum class Refused { kNone, kDevice, kAccount, kTotal };
  using Pass = std::shared_ptr<void>;

  explicit CallGate(Limits l) : st_(std::make_shared<State>()) { st_->limits = l; }
  void SetLimits(Limits l) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->limits = l;
  }
  Limits limits() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->limits;
  }

  // A pass for amount, or null when a limit says no (and which, in why). An
  // empty account counts only per device and in all, and has no reserve. A
  // single amount larger than a limit is let in when nothing else is held
  // there, so that one large reply is never refused for ever.
  Pass admit(const std::string& device, const std::string& account, size_t amount, Refused* why = nullptr) {
    State& s = *st_;
    const Limits& l = s.limits;
    std::lock_guard<std::mutex> lock(s.mu);
    auto refuse = [why](Refused r) {
      if (why) *why = r;
      return nullptr;
    };
    size_t dev = at(s.devices, device), acct = account.empty() ? 0 : at(s.accounts, account);
    if (!fits(dev, amount, l.per_device)) return refuse(Refused::kDevice);
    if (!account.empty() && !fits(acct, amount, l.per_account)) return refuse(Refused::kAccount);
    size_t reserves = l.reserve > 0 ? std::min(l.reserves, l.total) : 0;
    size_t mine = 0;
    if (!account.empty() && reserves > 0) {
      size_t own = at(s.reserved, account);
      mine = std::min({amount, l.reserve - std::min(own, l.reserve), reserves - std::min(s.inReserve, reserves)});
    }
    // What the reserve does not cover comes out of the rest of the total.
    size_t busy = s.held - s.inReserve, rest = amount - mine;
    if (l.total > 0 && rest > 0 && busy != 0 && busy + rest > l.total - reserves) return refuse(Refused::kTotal);
    s.devices[device] += amount;
    if (!account.empty()) s.accounts[account] += amount;
    if (mine > 0) s.reserved[account] += mine;
    s.held += amount;
    s.inReserve += mine;
    auto st = st_;
    return Pass(new int(0), [st, device, account, amount, mine](int* p) {
      delete p;
      std::lock_guard<std::mutex> lock(st->mu);
      st->held -= amount;
      st->inReserve -= mine;
      take(st->devices, device, amount);
      if (!account.empty()) take(st->accounts, account, amount);
      if (mine > 0) take(st->reserved, account, mine);
    });
  }

  size_t held() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->held;
  }

 private:
  struct State {
    mutable std::mutex mu;  // guards everything below
    Limits limits;
    size_t held = 0;
    size_t inReserve = 0;  // of held, out of the reserves
    std::map<std::string, size_t> devices, accounts;
    std::map<std::string, size_t> reserved;  // by account, out of the reserves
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
