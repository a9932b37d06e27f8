#include "desktop/internal/daemon/peergate.h"

#include <algorithm>

namespace kelpa::daemon {

namespace {
// Peers remembered at once; past it the rested ones are forgotten, and if
// all are busy a new peer waits until some are.
constexpr size_t kMaxPeers = 4096;
}  // namespace

struct peerGate::Pass::State {
  struct Peer {
    // Attempts running, by admission number (older first), each with what
    // ends it when it must give way.
    std::map<uint64_t, std::function<void()>> running;
    double tokens = 0;
    Clock::time_point at;  // when tokens was last brought up to date
  };
  Limits limits;
  mutable std::mutex mu;  // guards everything below
  size_t running = 0;
  uint64_t seq = 0;
  std::map<std::string, Peer> peers;

  // Ends the oldest attempt of the peer holding the most, when it holds
  // more than `than`; gives what ends it, or null when nobody qualifies.
  std::function<void()> evictOne(size_t than) {
    Peer* victim = nullptr;
    for (auto& [name, p] : peers) {
      if (p.running.size() <= than || p.running.empty()) continue;
      if (!victim || p.running.size() > victim->running.size() ||
          (p.running.size() == victim->running.size() && p.running.begin()->first < victim->running.begin()->first))
        victim = &p;
    }
    if (!victim) return nullptr;
    auto first = victim->running.begin();
    std::function<void()> end = std::move(first->second);
    victim->running.erase(first);
    running--;
    return end ? end : [] {};
  }

  void Refill(Peer& p, Clock::time_point now) const {
    if (now > p.at) {
      double earned = std::chrono::duration<double>(now - p.at) / limits.refill;
      p.tokens = std::min(limits.burst, p.tokens + earned);
    }
    p.at = std::max(p.at, now);
  }
  bool Rested(Peer& p, Clock::time_point now) const {
    Refill(p, now);
    return p.running.empty() && p.tokens >= limits.burst;
  }
};

peerGate::peerGate(Limits l) : st_(std::make_shared<Pass::State>()) { st_->limits = l; }

std::unique_ptr<peerGate::Pass> peerGate::admit(const std::string& peer, Clock::time_point now,
                                                std::function<void()> evict) {
  Pass::State& s = *st_;
  std::function<void()> evicted;
  std::unique_ptr<Pass> pass;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.running >= s.limits.total && !s.limits.evict_oldest) return nullptr;
    auto it = s.peers.find(peer);
    if (it == s.peers.end()) {
      if (s.peers.size() >= kMaxPeers) {
        for (auto p = s.peers.begin(); p != s.peers.end();) p = s.Rested(p->second, now) ? s.peers.erase(p) : std::next(p);
      }
      // Still full of peers that spent their rate: forget the idle ones
      // rather than turn every newcomer away.
      if (s.peers.size() >= kMaxPeers) {
        for (auto p = s.peers.begin(); p != s.peers.end();) p = p->second.running.empty() ? s.peers.erase(p) : std::next(p);
      }
      if (s.peers.size() >= kMaxPeers) return nullptr;
      it = s.peers.emplace(peer, Pass::State::Peer{{}, s.limits.burst, now}).first;
    }
    Pass::State::Peer& p = it->second;
    s.Refill(p, now);
    if (p.running.size() >= s.limits.per_peer || p.tokens < 1) return nullptr;
    if (s.running >= s.limits.total) {
      evicted = s.evictOne(p.running.size());
      if (!evicted) return nullptr;
    }
    p.tokens -= 1;
    uint64_t seq = ++s.seq;
    p.running.emplace(seq, std::move(evict));
    s.running++;
    pass.reset(new Pass(st_, peer, seq));
  }
  if (evicted) evicted();
  return pass;
}

void peerGate::charge(const std::string& peer, double attempts, Clock::time_point now) {
  Pass::State& s = *st_;
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.peers.find(peer);
  if (it == s.peers.end()) {
    if (s.peers.size() >= kMaxPeers) return;
    it = s.peers.emplace(peer, Pass::State::Peer{{}, s.limits.burst, now}).first;
  }
  s.Refill(it->second, now);
  it->second.tokens -= attempts;
}

double peerGate::balance(const std::string& peer, Clock::time_point now) const {
  Pass::State& s = *st_;
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.peers.find(peer);
  if (it == s.peers.end()) return s.limits.burst;
  Pass::State::Peer p = it->second;
  s.Refill(p, now);
  return p.tokens;
}

size_t peerGate::running() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->running;
}

void peerGate::Pass::release() {
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> l(mu_);
    st = std::move(st_);
  }
  if (!st) return;
  std::lock_guard<std::mutex> l(st->mu);
  auto it = st->peers.find(peer_);
  // An attempt that gave way has been counted out already.
  if (it != st->peers.end() && it->second.running.erase(seq_) == 1) st->running--;
}

}  // namespace kelpa::daemon
