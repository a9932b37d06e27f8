// SocialService: user search, friends and friend requests, labels, groups.
#pragma once

#include "server/caps.h"
#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

// Callback-API handlers for the social calls. Each takes the call context, the decoded request and
// a response message that gRPC supplies, and returns the reactor on which that call is finished.
class SocialService final : public kelpa::v1::SocialService::CallbackService {
 public:
  // searches_per_minute: user searches per account in a minute, after a
  // burst of ten.
  SocialService(Env& env, int searches_per_minute)
      : env_(env), searches_(searches_per_minute, 10, "too many searches in the last minute; try again shortly") {}

  // Per the constructor, searches_ paces this call per account. Pacer::Reserve gives both how long
  // a search must wait and whether it may run after that wait.
  grpc::ServerUnaryReactor* SearchUser(grpc::CallbackServerContext* ctx, const v1::SearchUserRequest* req,
                                       v1::SearchUserResponse* resp) override;
  grpc::ServerUnaryReactor* SendFriendRequest(grpc::CallbackServerContext* ctx,
                                              const v1::SendFriendRequestRequest* req, v1::Empty* resp) override;
  grpc::ServerUnaryReactor* RespondFriendRequest(grpc::CallbackServerContext* ctx,
                                                 const v1::RespondFriendRequestRequest* req,
                                                 v1::Empty* resp) override;
  grpc::ServerUnaryReactor* ListFriends(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                        v1::ListFriendsResponse* resp) override;
  grpc::ServerUnaryReactor* ListFriendRequests(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                               v1::ListFriendRequestsResponse* resp) override;
  grpc::ServerUnaryReactor* CreateLabel(grpc::CallbackServerContext* ctx, const v1::CreateLabelRequest* req,
                                        v1::Label* resp) override;
  grpc::ServerUnaryReactor* ListLabels(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                       v1::ListLabelsResponse* resp) override;
  grpc::ServerUnaryReactor* AssignLabel(grpc::CallbackServerContext* ctx, const v1::AssignLabelRequest* req,
                                        v1::Empty* resp) override;
  grpc::ServerUnaryReactor* CreateGroup(grpc::CallbackServerContext* ctx, const v1::CreateGroupRequest* req,
                                        v1::Group* resp) override;
  grpc::ServerUnaryReactor* ListGroups(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                       v1::ListGroupsResponse* resp) override;
  grpc::ServerUnaryReactor* ManageGroupMember(grpc::CallbackServerContext* ctx,
                                              const v1::ManageGroupMemberRequest* req, v1::Empty* resp) override;
  grpc::ServerUnaryReactor* RenameGroup(grpc::CallbackServerContext* ctx, const v1::RenameGroupRequest* req,
                                        v1::Empty* resp) override;

 private:
  // Held by reference, so the Env passed to the constructor must outlive the service.
  Env& env_;
  // Built with searches_per_minute and a burst of 10, and Pacer's constructor treats a rate below
  // 1 as 1. At 30 a minute, slots are 2 s apart and the burst spans 20 s, so ten searches pass at
  // once and the eleventh waits 2 s.
  Pacer searches_;
};

}  // namespace kelpa::server
