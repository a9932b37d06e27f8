// The one place where an RPC failure becomes the text the UI shows:
// "rpc error: code = NotFound desc = no such share".
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "shared/base/status.h"

namespace kelpa {

// The status code's name as Go's gRPC prints it ("Unavailable", "Code(17)").
std::string RpcCodeName(int code);
// "rpc error: code = %s desc = %s", keeping the code.
Status RpcError(const grpc::Status& s);
// Ok for an ok status, else RpcError.
inline Status FromGrpc(const grpc::Status& s) { return s.ok() ? Status::Ok() : RpcError(s); }

}  // namespace kelpa
