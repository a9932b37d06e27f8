/*
 * Checks that every non-OK gRPC code gets its expected name in the message and keeps the same
 * number as a kelpa Code. Also checks the fallback for an unnamed code and that FromGrpc maps OK
 * to an ok Status.
 */
#include "shared/rpcerr/rpcerr.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(RpcErrTest, FormatsLikeGo) {
  struct Row { grpc::StatusCode code; const char* name; };
  // OK is left out because RpcError is meant for failures; FromGrpc covers it below.
  for (const Row& r : {Row{grpc::UNAVAILABLE, "Unavailable"}, Row{grpc::NOT_FOUND, "NotFound"},
                       Row{grpc::PERMISSION_DENIED, "PermissionDenied"}, Row{grpc::UNAUTHENTICATED, "Unauthenticated"},
                       Row{grpc::INVALID_ARGUMENT, "InvalidArgument"}, Row{grpc::ALREADY_EXISTS, "AlreadyExists"},
                       Row{grpc::INTERNAL, "Internal"}, Row{grpc::UNIMPLEMENTED, "Unimplemented"},
                       Row{grpc::DEADLINE_EXCEEDED, "DeadlineExceeded"}, Row{grpc::CANCELLED, "Canceled"},
                       Row{grpc::UNKNOWN, "Unknown"}, Row{grpc::RESOURCE_EXHAUSTED, "ResourceExhausted"},
                       Row{grpc::FAILED_PRECONDITION, "FailedPrecondition"}, Row{grpc::ABORTED, "Aborted"},
                       Row{grpc::OUT_OF_RANGE, "OutOfRange"}, Row{grpc::DATA_LOSS, "DataLoss"}}) {
    Status s = RpcError(grpc::Status(r.code, "boom"));
    EXPECT_EQ(s.message(), std::string("rpc error: code = ") + r.name + " desc = boom");
    EXPECT_EQ(static_cast<int>(s.code()), static_cast<int>(r.code));
  }
  // 17 is one past the last named code.
  EXPECT_EQ(RpcCodeName(17), "Code(17)");
  EXPECT_TRUE(FromGrpc(grpc::Status::OK).ok());
}

}  // namespace
}  // namespace kelpa
