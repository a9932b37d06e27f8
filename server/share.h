// ShareService: share records and their grants, what a user may mount,
// device endpoints and access tickets.
#pragma once

#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

// Each method overrides a handler of the generated gRPC callback service and returns the reactor
// that completes that call; gRPC owns the context, request and response for the call's lifetime.
class ShareService final : public kelpa::v1::ShareService::CallbackService {
 public:
  // Keeps only a reference, so the Env must outlive this service and every call still running on
  // it.
  explicit ShareService(Env& env) : env_(env) {}

  grpc::ServerUnaryReactor* CreateShare(grpc::CallbackServerContext* ctx, const v1::CreateShareRequest* req,
                                        v1::ShareRecord* resp) override;
  grpc::ServerUnaryReactor* DeleteShare(grpc::CallbackServerContext* ctx, const v1::DeleteShareRequest* req,
                                        v1::Empty* resp) override;
  grpc::ServerUnaryReactor* ListMyShares(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                         v1::ListSharesRecordResponse* resp) override;
  grpc::ServerUnaryReactor* GrantShare(grpc::CallbackServerContext* ctx, const v1::GrantShareRequest* req,
                                       v1::Empty* resp) override;
  grpc::ServerUnaryReactor* RevokeGrant(grpc::CallbackServerContext* ctx, const v1::RevokeGrantRequest* req,
                                        v1::Empty* resp) override;
  grpc::ServerUnaryReactor* ListAccessibleShares(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                                 v1::ListAccessibleSharesResponse* resp) override;
  grpc::ServerUnaryReactor* AnnounceEndpoint(grpc::CallbackServerContext* ctx,
                                             const v1::AnnounceEndpointRequest* req, v1::Empty* resp) override;
  // RequestAccess answers with an AccessTicket, while ValidateAccess answers with an AccessGrant.
  grpc::ServerUnaryReactor* RequestAccess(grpc::CallbackServerContext* ctx, const v1::RequestAccessRequest* req,
                                          v1::AccessTicket* resp) override;
  grpc::ServerUnaryReactor* ValidateAccess(grpc::CallbackServerContext* ctx, const v1::ValidateAccessRequest* req,
                                           v1::AccessGrant* resp) override;

 private:
  Env& env_;
};

}  // namespace kelpa::server
