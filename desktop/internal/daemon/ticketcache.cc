#include "desktop/internal/daemon/ticketcache.h"

#include "shared/tlsutil/tlsutil.h"

namespace kelpa::daemon {

std::string tokenFromIncoming(const grpc::ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto it = md.find("x-access-token");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

bool ticketCache::lookup(const std::string& token, cachedGrant* out) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(token);
  if (it == m_.end()) return false;
  if (std::chrono::steady_clock::now() > it->second.expiry) {
    m_.erase(it);
    return false;
  }
  *out = it->second;
  return true;
}

void ticketCache::store(const std::string& token, const cachedGrant& g) {
  std::lock_guard<std::mutex> l(mu_);
  // Drop what has expired so the cache does not keep every token ever seen.
  auto now = std::chrono::steady_clock::now();
  for (auto it = m_.begin(); it != m_.end();) it = now > it->second.expiry ? m_.erase(it) : std::next(it);
  m_[token] = g;
}

size_t ticketCache::size() {
  std::lock_guard<std::mutex> l(mu_);
  return m_.size();
}

acl::Perm ticketCache::perm(grpc::ServerContext* ctx, const std::string& share_id) {
  std::string token = tokenFromIncoming(ctx);
  if (token.empty()) return acl::PermNone;
  cachedGrant g;
  if (!lookup(token, &g)) {
    // Not tied to the incoming call: a validation finishes and is cached
    // even when that call ends first.
    grpc::ClientContext vctx;
    v1::ValidateAccessRequest req;
    req.set_token(token);
    v1::AccessGrant grant;
    grpc::Status valid = share_->ValidateAccess(&vctx, req, &grant);
    if (valid.error_code() == grpc::StatusCode::UNAVAILABLE ||
        valid.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      return acl::PermUnchecked;  // nothing is granted, but nothing was refused either
    if (!valid.ok()) return acl::PermNone;
    auto p = acl::ParsePerm(grant.perm());
    if (!p.ok()) return acl::PermNone;
    g = cachedGrant{grant.share_id(), *p, grant.consumer_pubkey(), std::chrono::steady_clock::now() + ttl_,
                    grant.consumer_user_id()};
    store(token, g);
  }
  if (g.shareID != share_id) return acl::PermNone;
  auto pub = tlsutil::PeerPubFromContext(*ctx);
  if (!pub || *pub != g.consumerPub) return acl::PermNone;
  return g.perm;
}

std::string ticketCache::account(grpc::ServerContext* ctx) {
  cachedGrant g;
  std::string token = tokenFromIncoming(ctx);
  return !token.empty() && lookup(token, &g) ? g.consumerUser : "";
}

}  // namespace kelpa::daemon
