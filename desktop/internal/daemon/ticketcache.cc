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

bool ticketCache::lookup(const std::string& token, cachedGrant* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(token);
  if (it == m_.end()) return false;
  if (Clock::now() > it->second.expiry) {
    m_.erase(it);
    return false;
  }
  *out = it->second;
  return true;
}

void ticketCache::store(const std::string& token, const cachedGrant& g) {
  std::lock_guard<std::mutex> l(mu_);
  // Drop what has expired so the cache does not keep every token ever seen.
  auto now = Clock::now();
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
  if (Clock::now() > it->second) {
    refused_.erase(it);
    return false;
  }
  return true;
}

void ticketCache::noteRefused(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  auto now = Clock::now();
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
  auto now = Clock::now();
  granted_[pub] = now;
  grantedOrder_.emplace_back(now, pub);
  // A key stays known for a day after its last grant.
  trim(granted_, grantedOrder_, now - std::chrono::hours(24), limits_.maxKeys);
}

bool ticketCache::enter() {
  std::unique_lock<std::mutex> l(callMu_);
  auto until = Clock::now() + limits_.wait;
  for (;;) {
    auto now = Clock::now();
    if (now > refilled_) {
      tokens_ = std::min(limits_.burst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * limits_.perSecond);
      refilled_ = now;
    }
    if (inFlight_ < limits_.atOnce && tokens_ >= 1) {
      inFlight_++;
      tokens_ -= 1;
      return true;
    }
    if (now >= until) return false;
    // Woken by a call that ends, or when the next check has been earned.
    auto next = now + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>((1 - std::min(tokens_, 1.0)) / limits_.perSecond));
    callCv_.wait_until(l, std::min(until, std::max(next, now + std::chrono::milliseconds(1))));
  }
}

void ticketCache::leave() {
  {
    std::lock_guard<std::mutex> l(callMu_);
    inFlight_--;
  }
  callCv_.notify_one();
}

acl::Perm ticketCache::validate(const std::string& token, const std::string& pub, const checkSource& source,
                                cachedGrant* out) {
  std::unique_ptr<peerGate::Pass> pass = keys_.admit(pub);
  if (!pass) return acl::PermBusy;
  // A key the server has granted before is not held back by strangers
  // behind the same address.
  peerGate* by_source = knownKey(pub) ? nullptr : source.shared ? &relayed_ : &sources_;
  std::unique_ptr<peerGate::Pass> source_pass;
  if (by_source && !(source_pass = by_source->admit(source.name))) return acl::PermBusy;
  if (!enter()) return acl::PermBusy;
  // Not tied to the incoming call: a validation finishes and is cached
  // even when that call ends first.
  grpc::ClientContext vctx;
  vctx.set_deadline(std::chrono::system_clock::now() + limits_.deadline);
  v1::ValidateAccessRequest req;
  req.set_token(token);
  v1::AccessGrant grant;
  grpc::Status valid = share_->ValidateAccess(&vctx, req, &grant);
  leave();
  auto code = valid.error_code();
  if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
      code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::CANCELLED)
    return acl::PermUnchecked;  // nothing is granted, but nothing was refused either
  if (!valid.ok()) {
    noteRefused(token);
    if (!knownKey(pub)) {
      keys_.charge(pub, limits_.refusalCost);
      if (by_source) by_source->charge(source.name, limits_.sourceRefusalCost);
    }
    return acl::PermNone;
  }
  auto p = acl::ParsePerm(grant.perm());
  if (!p.ok()) return acl::PermNone;
  *out = cachedGrant{grant.share_id(), *p, grant.consumer_pubkey(), grant.consumer_user_id(), Clock::now() + ttl_};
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
  if (!lookup(token, &g)) {
    if (refused(token)) return acl::PermNone;
    acl::Perm p = validate(token, *pub, sourceOf(conn.remote), &g);
    if (p == acl::PermUnchecked || p == acl::PermBusy) return p;
    if (p == acl::PermNone) return acl::PermNone;
  }
  if (g.shareID != share_id) return acl::PermNone;
  if (*pub != g.consumerPub) return acl::PermNone;
  return g.perm;
}

std::string ticketCache::account(grpc::ServerContext* ctx) {
  cachedGrant g;
  std::string token = tokenFromIncoming(ctx);
  return !token.empty() && lookup(token, &g) ? g.consumerUser : "";
}

}  // namespace kelpa::daemon
