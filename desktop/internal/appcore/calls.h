// Helpers for the core's one-call operations.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <vector>

#include "desktop/internal/control/client.h"
#include "shared/rpcerr/rpcerr.h"

namespace kelpa::appcore {

inline Status NotLoggedIn() { return Status(Code::kFailedPrecondition, "not logged in"); }

// One unary call with no deadline on the given client; "not logged in"
// when there is none.
template <typename Resp, typename Fn>
Result<Resp> Unary(const std::shared_ptr<control::Client>& c, Fn fn,
                   std::chrono::seconds deadline = control::kCallDeadline) {
  if (!c) return NotLoggedIn();
  grpc::ClientContext ctx;
  control::SetDeadline(ctx, deadline);
  Resp resp;
  grpc::Status s = fn(*c, &ctx, &resp);
  if (!s.ok()) return RpcError(s);
  return resp;
}

template <typename Resp, typename Fn>
Status UnaryStatus(const std::shared_ptr<control::Client>& c, Fn fn) {
  auto r = Unary<Resp>(c, fn);
  return r.ok() ? Status::Ok() : r.status();
}

template <typename T>
std::vector<T> ToVector(const google::protobuf::RepeatedPtrField<T>& f) {
  return std::vector<T>(f.begin(), f.end());
}

}  // namespace kelpa::appcore
