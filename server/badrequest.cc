/*
 * Turns the UNIMPLEMENTED status gRPC sends for an unary or server-streaming request that failed
 * to parse into INVALID_ARGUMENT with kUnparsedRequest. The factory gives each such call its own
 * interceptor, which notes a null received message at POST_RECV_MESSAGE and rewrites the outgoing
 * status at PRE_SEND_STATUS only after that.
 */
#include "server/badrequest.h"

namespace kelpa::server {

const char kUnparsedRequest[] = "request is not a valid message: text fields must be UTF-8";

namespace {

using grpc::experimental::InterceptionHookPoints;

class BadRequest final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) && m->GetRecvMessage() == nullptr) {
      unparsed_ = true;
    }
    // UNIMPLEMENTED alone is left as it is; only a call whose message failed to parse has it
    // rewritten.
    if (unparsed_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) &&
        m->GetSendStatus().error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      m->ModifySendStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kUnparsedRequest));
    }
    m->Proceed();
  }

 private:
  bool unparsed_ = false;
};

}  // namespace

grpc::experimental::Interceptor* BadRequestInterceptors::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // Only calls that open with one request are parsed before their handler.
  using T = grpc::experimental::ServerRpcInfo::Type;
  if (info->type() != T::UNARY && info->type() != T::SERVER_STREAMING) return nullptr;
  return new BadRequest;
}

}  // namespace kelpa::server
