// The owner's access-ticket cache: the permission function of the file
// service. A token is validated with the central server at most once a
// minute; the ticket's share and the caller's device key are checked on
// every call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "shared/acl/acl.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::daemon {

inline constexpr auto kTicketTTL = std::chrono::seconds(60);

struct cachedGrant {
  std::string shareID;
  acl::Perm perm = acl::PermNone;
  std::string consumerPub;
  std::chrono::steady_clock::time_point expiry;
  std::string consumerUser;  // the friend's account
};

class ticketCache {
 public:
  explicit ticketCache(v1::ShareService::StubInterface* share,
                       std::chrono::steady_clock::duration ttl = kTicketTTL)
      : share_(share), ttl_(ttl) {}

  acl::Perm perm(grpc::ServerContext* ctx, const std::string& share_id);
  // The friend's account behind the call's token, once validated; "" else.
  std::string account(grpc::ServerContext* ctx);

  bool lookup(const std::string& token, cachedGrant* out);
  void store(const std::string& token, const cachedGrant& g);
  size_t size();

 private:
  v1::ShareService::StubInterface* share_;
  std::chrono::steady_clock::duration ttl_;
  std::mutex mu_;
  std::map<std::string, cachedGrant> m_;
};

// The first "x-access-token" of the incoming call, or "".
std::string tokenFromIncoming(const grpc::ServerContext* ctx);

}  // namespace kelpa::daemon
