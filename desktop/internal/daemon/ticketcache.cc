#include "desktop/internal/daemon/ticketcache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "shared/bridge/bridge.h"
#include "shared/relayconn/relayconn.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::daemon {

std::string tokenFromIncoming(const grpc::ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto it = md.find("x-access-token");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

checkSource sourceOf(const std::string& remote) {
  const std::string account = relayconn::kFromAccount;
  if (remote.size() > account.size() && remote.compare(0, account.size(), account) == 0)
    return {"account " + remote.substr(account.size())};
  std::string host = bridge::SourceHost(remote);
  if (host.empty()) return {"relayed", true};
  in6_addr a{};
  if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return {"host " + host};
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    return {"host " + std::string(text)};
  }
  std::memset(&a.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return {"host " + std::string(text) + "/64"};
}

ticketCache::~ticketCache() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    if (renewing_) renewing_->TryCancel();
  }
  dueCv_.notify_all();
  {
    std::lock_guard<std::mutex> l(callMu_);  // no waiter misses the news
  }
  callCv_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

bool ticketCache::lookup(const std::string& token, cachedGrant* out, bool* due) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(token);
  if (it == m_.end()) return false;
  auto now = now_();
  if (now > it->second.expiry) {
    m_.erase(it);
    return false;
  }
  *out = it->second;
  if (due) *due = now >= it->second.renew;
  return true;
}

void ticketCache::store(const std::string& token, const cachedGrant& g) {
  std::lock_guard<std::mutex> l(mu_);
  // Drop what has expired so the cache does not keep every token ever seen.
  auto now = now_();
  for (auto it = m_.begin(); it != m_.end();) it = now > it->second.expiry ? m_.erase(it) : std::next(it);
  // Still full of current grants: the one that expires first goes.
  if (m_.size() >= limits_.maxGranted && !m_.count(token)) {
    m_.erase(std::min_element(m_.begin(), m_.end(),
                              [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; }));
  }
  m_[token] = g;
}

size_t ticketCache::size() {
  std::lock_guard<std::mutex> l(mu_);
  return m_.size();
}

size_t ticketCache::refusedCount() {
  std::lock_guard<std::mutex> l(mu_);
  return refused_.size();
}

size_t ticketCache::waitingCount() {
  std::lock_guard<std::mutex> l(callMu_);
  return waiters_.size();
}

size_t ticketCache::followerCount() {
  std::lock_guard<std::mutex> l(mu_);
  return following_;
}

namespace {
// Drops from the front of a map's insertion order what has expired, and
// more while it holds more than max.
template <typename Map>
void trim(Map& m, std::deque<std::pair<ticketCache::Clock::time_point, std::string>>& order,
          ticketCache::Clock::time_point expired_before, size_t max) {
  while (!order.empty() && (order.front().first < expired_before || m.size() > max)) {
    auto it = m.find(order.front().second);
    // Only the entry's latest place in the order removes it.
    if (it != m.end() && it->second == order.front().first) m.erase(it);
    order.pop_front();
  }
}
}  // namespace

bool ticketCache::refused(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = refused_.find(token);
  if (it == refused_.end()) return false;
  if (now_() > it->second) {
    refused_.erase(it);
    return false;
  }
  return true;
}

void ticketCache::noteRefused(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = now_();
  auto until = now + ttl_;
  refused_[token] = until;
  refusedOrder_.emplace_back(until, token);
  trim(refused_, refusedOrder_, now, limits_.maxRefused);
}

bool ticketCache::knownKey(const std::string& pub) {
  std::lock_guard<std::mutex> l(mu_);
  return granted_.count(pub) > 0;
}

void ticketCache::noteKey(const std::string& pub) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = now_();
  granted_[pub] = now;
  grantedOrder_.emplace_back(now, pub);
  // A key stays known for a day after its last grant.
  trim(granted_, grantedOrder_, now - std::chrono::hours(24), limits_.maxKeys);
}

struct ticketCache::waiter {
  int rank;
  peerGate* gate;  // whose balance orders the waiters of a rank; may be null
  std::string source;
  uint64_t seq;
  bool bumped = false;  // turned away for a better one
};

bool ticketCache::before(const waiter& a, const waiter& b) const {
  if (a.rank != b.rank) return a.rank < b.rank;
  // Read now, not when they came: a source's first check counts against
  // it as soon as it has made more.
  double left_a = a.gate ? a.gate->balance(a.source) : 0, left_b = b.gate ? b.gate->balance(b.source) : 0;
  if (left_a != left_b) return left_a > left_b;
  return a.seq < b.seq;
}

bool ticketCache::enter(int rank, peerGate* by_source, const std::string& source) {
  std::unique_lock<std::mutex> l(callMu_);
  auto until = Clock::now() + limits_.wait;
  waiter w{rank, by_source, source, ++waitSeq_};
  waiters_.push_back(&w);
  auto drop = [&](waiter* x) { waiters_.erase(std::find(waiters_.begin(), waiters_.end(), x)); };
  auto cmp = [this](const waiter* a, const waiter* b) { return before(*a, *b); };
  bool queued = false;
  for (;;) {
    if (w.bumped) return false;  // taken out of the queue by whoever bumped it
    auto now = Clock::now();
    if (now > refilled_) {
      tokens_ = std::min(limits_.burst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * limits_.perSecond);
      refilled_ = now;
    }
    if (inFlight_ < limits_.atOnce && tokens_ >= 1 &&
        *std::min_element(waiters_.begin(), waiters_.end(), cmp) == &w) {
      drop(&w);
      inFlight_++;
      tokens_ -= 1;
      if (!waiters_.empty()) callCv_.notify_all();  // the next one may go too
      return true;
    }
    if (!queued) {
      queued = true;
      // The queue is full: the least deserving in it is turned away.
      if (waiters_.size() > limits_.waiting) {
        waiter* worst = *std::max_element(waiters_.begin(), waiters_.end(), cmp);
        drop(worst);
        if (worst == &w) return false;
        worst->bumped = true;
        callCv_.notify_all();
      }
    }
    if (now >= until || stopping_) {
      drop(&w);
      callCv_.notify_all();
      return false;
    }
    // Woken by a call that ends or a waiter that leaves, or when the next
    // check has been earned.
    auto wake = until;
    if (inFlight_ < limits_.atOnce && tokens_ < 1)
      wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>((1 - tokens_) / limits_.perSecond)) +
                                std::chrono::milliseconds(1));
    callCv_.wait_until(l, wake);
  }
}

void ticketCache::leave() {
  {
    std::lock_guard<std::mutex> l(callMu_);
    inFlight_--;
  }
  callCv_.notify_all();
}

acl::Perm ticketCache::validate(const std::string& token, const std::string& pub, const checkSource& source,
                                cachedGrant* out, bool renewal) {
  const bool known = renewal || knownKey(pub);
  std::unique_ptr<peerGate::Pass> pass, source_pass;
  peerGate* by_source = nullptr;
  if (!renewal) {
    if (!(pass = keys_.admit(pub))) return acl::PermBusy;
    // A key the server has granted before is not held back by strangers
    // behind the same address.
    by_source = known ? nullptr : source.shared ? &relayed_ : &sources_;
    if (by_source && !(source_pass = by_source->admit(source.name))) return acl::PermBusy;
  }
  if (!enter(renewal ? 0 : known ? 1 : 2, by_source, source.name)) return acl::PermBusy;
  // Not tied to the incoming call: a validation finishes and is cached
  // even when that call ends first.
  grpc::ClientContext vctx;
  vctx.set_deadline(std::chrono::system_clock::now() + limits_.deadline);
  if (renewal) {
    std::lock_guard<std::mutex> l(mu_);
    renewing_ = &vctx;
    if (stopping_) vctx.TryCancel();
  }
  v1::ValidateAccessRequest req;
  req.set_token(token);
  v1::AccessGrant grant;
  grpc::Status valid = share_->ValidateAccess(&vctx, req, &grant);
  if (renewal) {
    std::lock_guard<std::mutex> l(mu_);
    renewing_ = nullptr;
  }
  leave();
  auto code = valid.error_code();
  if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
      code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::CANCELLED)
    return acl::PermUnchecked;  // nothing is granted, but nothing was refused either
  if (!valid.ok()) {
    noteRefused(token);
    if (renewal) {
      std::lock_guard<std::mutex> l(mu_);
      m_.erase(token);  // revoked: its calls end now rather than at the entry's end
    }
    if (!known && !knownKey(pub)) {
      keys_.charge(pub, limits_.refusalCost);
      if (by_source) by_source->charge(source.name, limits_.sourceRefusalCost);
    }
    return acl::PermNone;
  }
  auto p = acl::ParsePerm(grant.perm());
  if (!p.ok()) return acl::PermNone;
  auto now = now_();
  *out = cachedGrant{grant.share_id(), *p, grant.consumer_pubkey(), grant.consumer_user_id(), now + ttl_,
                     now + ttl_ * 2 / 3};
  store(token, *out);
  if (grant.consumer_pubkey() == pub) noteKey(pub);
  return *p;
}

acl::Perm ticketCache::perm(grpc::ServerContext* ctx, const std::string& share_id) {
  std::string token = tokenFromIncoming(ctx);
  if (token.empty()) return acl::PermNone;
  // A ticket grants only to the key it names: a caller without one gets
  // nothing, and no check is made for it.
  tlsutil::PeerConn conn = tlsutil::PeerConnFromContext(*ctx);
  const auto& pub = conn.pub;
  if (!pub || pub->empty()) return acl::PermNone;
  cachedGrant g;
  bool due = false;
  if (lookup(token, &g, &due)) {
    if (due) renewLater(token);
  } else {
    if (refused(token)) return acl::PermNone;
    acl::Perm p = checkOnce(token, *pub, sourceOf(conn.remote), &g);
    if (p == acl::PermUnchecked || p == acl::PermBusy) return p;
    if (p == acl::PermNone) return acl::PermNone;
  }
  if (g.shareID != share_id) return acl::PermNone;
  if (*pub != g.consumerPub) return acl::PermNone;
  return g.perm;
}

acl::Perm ticketCache::checkOnce(const std::string& token, const std::string& pub, const checkSource& source,
                                 cachedGrant* out) {
  const bool known = knownKey(pub);
  auto until = Clock::now() + limits_.wait + limits_.deadline;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto it = flights_.find(token);
    if (it == flights_.end()) break;
    std::shared_ptr<flight> f = it->second;
    if (!known && followers_ >= limits_.followers) return acl::PermBusy;
    if (!known) followers_++;
    following_++;
    bool landed = flightCv_.wait_until(l, until, [&] { return f->done || stopping_; });
    following_--;
    if (!known) followers_--;
    if (!landed || !f->done) return acl::PermBusy;
    if (f->perm != acl::PermBusy && f->perm != acl::PermUnchecked) {
      *out = f->grant;
      return f->perm;
    }
    // That check could not be made; this call makes its own, or waits for
    // the next one, while its time lasts.
    if (Clock::now() >= until) return f->perm;
  }
  // Another check may have landed between the caller's lookup and now.
  if (auto e = m_.find(token); e != m_.end() && now_() <= e->second.expiry) {
    *out = e->second;
    return e->second.perm;
  }
  auto f = std::make_shared<flight>();
  flights_[token] = f;
  l.unlock();
  acl::Perm p = validate(token, pub, source, out);
  l.lock();
  f->done = true;
  f->perm = p;
  f->grant = *out;
  flights_.erase(token);
  l.unlock();
  flightCv_.notify_all();
  return p;
}

void ticketCache::renewLater(const std::string& token) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(token);
    if (stopping_ || it == m_.end() || flights_.count(token) || due_.size() >= limits_.maxGranted) return;
    // Not again before the retry, however this one ends.
    it->second.renew = now_() + limits_.retry;
    due_.push_back(token);
    if (!renewer_.joinable()) renewer_ = std::thread([this] { renewals(); });
  }
  dueCv_.notify_one();
}

void ticketCache::renewals() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    dueCv_.wait(l, [&] { return stopping_ || !due_.empty(); });
    if (stopping_) return;
    std::string token = std::move(due_.front());
    due_.pop_front();
    auto it = m_.find(token);
    if (it == m_.end() || flights_.count(token)) continue;
    std::string pub = it->second.consumerPub;
    auto f = std::make_shared<flight>();
    flights_[token] = f;
    l.unlock();
    cachedGrant g;
    acl::Perm p = validate(token, pub, checkSource{}, &g, true);
    l.lock();
    f->done = true;
    f->perm = p;
    f->grant = g;
    flights_.erase(token);
    flightCv_.notify_all();
  }
}

std::string ticketCache::account(grpc::ServerContext* ctx) {
  cachedGrant g;
  std::string token = tokenFromIncoming(ctx);
  return !token.empty() && lookup(token, &g) ? g.consumerUser : "";
}

}  // namespace kelpa::daemon
