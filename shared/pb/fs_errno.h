// The owner's error number on the wire. A failed FileSystem call may carry
// it in its status details (see OwnerError in fs.proto); the numbers are
// Linux's, and only those of the table cross, each way. A status without
// one (an older owner, or a failure that is not the owner's system's) maps
// by its code as before.
#pragma once

#include <string>

#include <grpcpp/grpcpp.h>

namespace kelpa::v1 {

// The status details that carry err with code (the message stays in the
// status alone, which keeps the trailers small); empty for a number the
// table does not hold.
std::string OwnerErrorDetails(grpc::StatusCode code, int err);
// The error number a failed status carries, as this system numbers it; 0
// when it carries none the table holds.
int OwnerErrno(const grpc::Status& st);

}  // namespace kelpa::v1
