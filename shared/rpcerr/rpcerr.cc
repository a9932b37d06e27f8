#include "shared/rpcerr/rpcerr.h"

namespace kelpa {

std::string RpcCodeName(int code) {
  static const char* names[] = {"OK",       "Canceled",     "Unknown",          "InvalidArgument",
                                "DeadlineExceeded", "NotFound", "AlreadyExists",   "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
                                "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(sizeof names / sizeof names[0])) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

Status RpcError(const grpc::Status& s) {
  int code = static_cast<int>(s.error_code());
  return Status(static_cast<Code>(code),
                "rpc error: code = " + RpcCodeName(code) + " desc = " + s.error_message());
}

}  // namespace kelpa
