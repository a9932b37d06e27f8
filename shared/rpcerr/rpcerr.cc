/*
 * Formats gRPC failures as "rpc error: code = NAME desc = MESSAGE" while keeping the numeric code
 * as a kelpa Code. ScopedCancel registers a context callback that cancels a client call and shares
 * a locked Link with it, so the callback and the destructor never race on the call pointer.
 */
#include "shared/rpcerr/rpcerr.h"

namespace kelpa {

std::string RpcCodeName(int code) {
  static const char* names[] = {"OK",       "Canceled",     "Unknown",          "InvalidArgument",
                                "DeadlineExceeded", "NotFound", "AlreadyExists",   "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // Codes 0 through 16 have names; any other value, such as 17 or a negative one, prints as
  // "Code(n)".
  if (code >= 0 && code < static_cast<int>(sizeof names / sizeof names[0])) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

Status RpcError(const grpc::Status& s) {
  int code = static_cast<int>(s.error_code());
  return Status(static_cast<Code>(code),
                "rpc error: code = " + RpcCodeName(code) + " desc = " + s.error_message());
}

ScopedCancel::ScopedCancel(const Context& ctx, grpc::ClientContext* call)
    : ctx_(ctx), link_(std::make_shared<Link>()) {
  link_->call = call;
  std::weak_ptr<Link> w = link_;
  // Captures a weak pointer, so a callback that fires after this object is gone finds no Link and
  // does nothing.
  id_ = ctx_.AddCallback([w] {
    if (auto l = w.lock()) {
      std::lock_guard<std::mutex> g(l->mu);
      if (l->call) l->call->TryCancel();
    }
  });
}

ScopedCancel::~ScopedCancel() {
  {
    std::lock_guard<std::mutex> g(link_->mu);
    // Cleared under the mutex: a callback running now either finishes TryCancel first or sees
    // null.
    link_->call = nullptr;
  }
  if (id_) ctx_.RemoveCallback(id_);
}

}  // namespace kelpa
