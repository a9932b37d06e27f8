// A request that does not parse (a text field that is not UTF-8, say)
// answers INVALID_ARGUMENT with a reason. gRPC parses the request before
// any handler runs and answers a failed parse UNIMPLEMENTED on its own;
// this interceptor sees the failed parse and mends the status it sends.
#pragma once

#include <grpcpp/support/server_interceptor.h>

namespace kelpa::server {

class BadRequestInterceptors final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
};

// The message a request that does not parse is answered with.
extern const char kUnparsedRequest[];

}  // namespace kelpa::server
