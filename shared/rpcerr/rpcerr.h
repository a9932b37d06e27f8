// The one place where an RPC failure becomes the text the UI shows:
// "rpc error: code = NotFound desc = no such share".
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <string>

#include "shared/base/context.h"
#include "shared/base/status.h"

namespace kelpa {

// The status code's name as Go's gRPC prints it ("Unavailable", "Code(17)").
std::string RpcCodeName(int code);
// "rpc error: code = %s desc = %s", keeping the code.
Status RpcError(const grpc::Status& s);
// Ok for an ok status, else RpcError.
inline Status FromGrpc(const grpc::Status& s) { return s.ok() ? Status::Ok() : RpcError(s); }

// Cancels an RPC when a context ends, for as long as this object lives.
class ScopedCancel {
 public:
  ScopedCancel(const Context& ctx, grpc::ClientContext* call);
  ~ScopedCancel();
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  struct Link {
    std::mutex mu;
    grpc::ClientContext* call;
  };
  Context ctx_;
  std::shared_ptr<Link> link_;
  uint64_t id_ = 0;
};

}  // namespace kelpa
