/*
 * Caps streams per key, gives each account turns for large answers, and paces calls per key.
 * StreamCap::Add files a stream and ends those beyond the cap. AnswerTurns keeps each account's
 * unread bytes, a making flag and a line of waiting callers under one mutex. Made or Left hands
 * out the next turn and runs that caller's go() after releasing the lock. Pacer keeps the next
 * free slot for each key and turns every call into a wait plus a yes or no.
 */
#include "server/streamcap.h"

#include <algorithm>

#include "server/rpc.h"

namespace kelpa::server {

void StreamCap::Add(const std::string& key, const std::shared_ptr<SessionBound>& s) {
  streams_.Add(key, s);
  std::vector<std::shared_ptr<SessionBound>> all = streams_.Get(key);
  // Writing i + max_ < size avoids unsigned underflow. With max 1 and three streams, entries 0 and
  // 1 end. Each leaves the registry before Evict, so its later Remove finds nothing.
  for (size_t i = 0; i + max_ < all.size(); i++) {
    streams_.Remove(key, all[i].get());
    all[i]->Evict(why_);
  }
}

AnswerTurns::Entry AnswerTurns::Enter(const std::string& uid, const void* who, std::function<void()> go) {
  std::lock_guard<std::mutex> l(mu_);
  Account& a = accounts_[uid];
  // Waiters already in line stop a new caller from jumping ahead, even when the byte count would
  // allow it.
  if (!a.making && a.unread < kBytes && a.waiting.empty()) {
    a.making = true;
    return kNow;
  }
  if (a.waiting.size() >= kWaiting) return kRefused;  // never the first: the account has an answer out
  a.waiting.push_back(Waiting{who, std::move(go)});
  return kQueued;
}

bool AnswerTurns::Leave(const std::string& uid, const void* who) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = accounts_.find(uid);
  if (it == accounts_.end()) return false;
  auto& q = it->second.waiting;
  auto w = std::find_if(q.begin(), q.end(), [&](const Waiting& x) { return x.who == who; });
  if (w == q.end()) return false;
  q.erase(w);
  // Drops an idle account, so the map holds only accounts with work under way.
  if (!it->second.making && it->second.unread == 0 && q.empty()) accounts_.erase(it);
  return true;
}

void AnswerTurns::Made(const std::string& uid, size_t bytes) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> l(mu_);
    Account& a = accounts_[uid];
    a.making = false;
    a.unread += bytes;
    // Example: 7 MiB unread plus a 2 MiB answer makes 9 MiB, which is at least kBytes, so no turn
    // starts until Left brings the total back under.
    if (a.unread < kBytes && !a.waiting.empty()) {
      a.making = true;
      next = std::move(a.waiting.front().go);
      a.waiting.pop_front();
    }
  }
  // Runs outside the lock, so go() may call back into AnswerTurns.
  if (next) next();
}

void AnswerTurns::Left(const std::string& uid, size_t bytes) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return;
    Account& a = it->second;
    // Clamped, so giving back more bytes than were counted leaves 0 rather than wrapping.
    a.unread -= std::min(a.unread, bytes);
    if (!a.making && a.unread < kBytes && !a.waiting.empty()) {
      a.making = true;
      next = std::move(a.waiting.front().go);
      a.waiting.pop_front();
    } else if (!a.making && a.unread == 0 && a.waiting.empty()) {
      accounts_.erase(it);
    }
  }
  if (next) next();
}

// A rate or burst below 1 counts as 1.
Pacer::Pacer(int per_minute, int burst, std::string refusal, Clock::duration max_wait, size_t max_keys)
    : refusal_(std::move(refusal)),
      interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) / std::max(per_minute, 1)),
      burst_span_(interval_ * std::max(burst, 1)),
      max_wait_(max_wait),
      next_(max_keys) {}

std::pair<Pacer::Clock::duration, bool> Pacer::Reserve(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  Clock::time_point& next = next_.Touch(key);
  // A key met afresh (or idle long enough) has its whole burst.
  Clock::time_point slot = std::max(next, now - burst_span_ + interval_);
  // Example at 30 a minute with a burst of 10: the interval is 2 s and the burst span 20 s. A
  // fresh key's first slot is now-18 s, so ten calls at once get slots up to now with no wait, and
  // the eleventh waits 2 s. With max_wait 10 s, the seventeenth call (slot now+12 s) is refused.
  if (slot - now > max_wait_) return {max_wait_, false};
  // Only a granted call moves the key's next slot; a refused call leaves it unchanged.
  next = slot + interval_;
  return {std::max(slot - now, Clock::duration::zero()), true};
}

}  // namespace kelpa::server
