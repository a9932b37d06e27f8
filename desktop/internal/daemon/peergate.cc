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
    size_t running = 0;
    double tokens = 0;
    Clock::time_point at;  // when tokens was last brought up to date
  };
  Limits limits;
  mutable std::mutex mu;  // guards everything below
  size_t running = 0;
  std::map<std::string, Peer> peers;

  void Refill(Peer& p, Clock::time_point now) const {
    if (now > p.at) {
      double earned = std::chrono::duration<double>(now - p.at) / limits.refill;
      p.tokens = std::min(limits.burst, p.tokens + earned);
    }
    p.at = std::max(p.at, now);
  }
  bool Rested(Peer& p, Clock::time_point now) const {
    Refill(p, now);
    return p.running == 0 && p.tokens >= limits.burst;
  }
};

peerGate::peerGate(Limits l) : st_(std::make_shared<Pass::State>()) { st_->limits = l; }

std::unique_ptr<peerGate::Pass> peerGate::admit(const std::string& peer, Clock::time_point now) {
  Pass::State& s = *st_;
  std::lock_guard<std::mutex> l(s.mu);
  if (s.running >= s.limits.total) return nullptr;
  auto it = s.peers.find(peer);
  if (it == s.peers.end()) {
    if (s.peers.size() >= kMaxPeers) {
      for (auto p = s.peers.begin(); p != s.peers.end();) p = s.Rested(p->second, now) ? s.peers.erase(p) : std::next(p);
    }
    if (s.peers.size() >= kMaxPeers) return nullptr;
    it = s.peers.emplace(peer, Pass::State::Peer{0, s.limits.burst, now}).first;
  }
  Pass::State::Peer& p = it->second;
  s.Refill(p, now);
  if (p.running >= s.limits.per_peer || p.tokens < 1) return nullptr;
  p.tokens -= 1;
  p.running++;
  s.running++;
  return std::unique_ptr<Pass>(new Pass(st_, peer));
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
  st->running--;
  auto it = st->peers.find(peer_);
  if (it != st->peers.end() && it->second.running > 0) it->second.running--;
}

}  // namespace kelpa::daemon
