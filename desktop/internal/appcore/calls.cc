// The core's operations that are one server call each.
#include "desktop/internal/appcore/app.h"
#include "desktop/internal/appcore/calls.h"

namespace kelpa::appcore {

using control::Client;
using grpc::ClientContext;

// Each call below goes through Unary or UnaryStatus, which answer "not logged in" when client() is
// null and turn a failed gRPC status into an error.
Result<v1::MyProfile> App::GetMyProfile() {
  return Unary<v1::MyProfile>(client(), [](Client& c, ClientContext* ctx, v1::MyProfile* out) {
    return c.Auth->GetMyProfile(ctx, v1::Empty(), out);
  });
}

Status App::UpdateProfile(const std::string& display_name, const std::string& description) {
  v1::UpdateProfileRequest req;
  req.set_display_name(display_name);
  req.set_description(description);
  return UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Auth->UpdateProfile(ctx, req, out);
  });
}

// The repeated field is copied into a plain vector, which is empty when the server lists none.
Result<std::vector<v1::UserSummary>> App::Friends() {
  auto r = Unary<v1::ListFriendsResponse>(client(), [](Client& c, ClientContext* ctx, v1::ListFriendsResponse* out) {
    return c.Social->ListFriends(ctx, v1::Empty(), out);
  });
  if (!r.ok()) return r.status();
  return ToVector(r->friends());
}

Result<std::vector<v1::UserSummary>> App::SearchUsers(const std::string& query) {
  v1::SearchUserRequest req;
  req.set_query(query);
  auto r = Unary<v1::SearchUserResponse>(client(), [&](Client& c, ClientContext* ctx, v1::SearchUserResponse* out) {
    return c.Social->SearchUser(ctx, req, out);
  });
  if (!r.ok()) return r.status();
  return ToVector(r->users());
}

Status App::SendFriendRequest(const std::string& target_user_id, const std::string& message) {
  v1::SendFriendRequestRequest req;
  req.set_target_user_id(target_user_id);
  req.set_message(message);
  return UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Social->SendFriendRequest(ctx, req, out);
  });
}

Result<std::vector<v1::FriendRequest>> App::FriendRequests() {
  auto r = Unary<v1::ListFriendRequestsResponse>(
      client(), [](Client& c, ClientContext* ctx, v1::ListFriendRequestsResponse* out) {
        return c.Social->ListFriendRequests(ctx, v1::Empty(), out);
      });
  if (!r.ok()) return r.status();
  return ToVector(r->requests());
}

Status App::RespondFriendRequest(const std::string& requester_user_id, bool accept) {
  v1::RespondFriendRequestRequest req;
  req.set_requester_user_id(requester_user_id);
  req.set_accept(accept);
  return UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Social->RespondFriendRequest(ctx, req, out);
  });
}

Result<std::vector<v1::Group>> App::Groups() {
  auto r = Unary<v1::ListGroupsResponse>(client(), [](Client& c, ClientContext* ctx, v1::ListGroupsResponse* out) {
    return c.Social->ListGroups(ctx, v1::Empty(), out);
  });
  if (!r.ok()) return r.status();
  return ToVector(r->groups());
}

// Member ids are passed in the given order, unfiltered. Duplicates or the caller's own id go to
// the server as they are.
Result<v1::Group> App::CreateGroup(const std::string& name, const std::vector<std::string>& member_ids) {
  v1::CreateGroupRequest req;
  req.set_name(name);
  for (const auto& id : member_ids) req.add_initial_member_ids(id);
  return Unary<v1::Group>(client(), [&](Client& c, ClientContext* ctx, v1::Group* out) {
    return c.Social->CreateGroup(ctx, req, out);
  });
}

namespace {
// Shared by adding a member and leaving a group. The remove flag alone tells the server which one.
Status ManageMember(const std::shared_ptr<Client>& c, const std::string& group_id, const std::string& user_id,
                    bool remove) {
  v1::ManageGroupMemberRequest req;
  req.set_group_id(group_id);
  req.set_user_id(user_id);
  req.set_remove(remove);
  return UnaryStatus<v1::Empty>(c, [&](Client& cl, ClientContext* ctx, v1::Empty* out) {
    return cl.Social->ManageGroupMember(ctx, req, out);
  });
}
}  // namespace

Status App::AddGroupMember(const std::string& group_id, const std::string& user_id) {
  return ManageMember(client(), group_id, user_id, false);
}

// Leaving removes the user id currently in config, read at call time.
Status App::LeaveGroup(const std::string& group_id) {
  return ManageMember(client(), group_id, cfg_->Get().UserID, true);
}

Status App::RenameGroup(const std::string& group_id, const std::string& name) {
  v1::RenameGroupRequest req;
  req.set_group_id(group_id);
  req.set_name(name);
  return UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Social->RenameGroup(ctx, req, out);
  });
}

Result<std::vector<v1::Label>> App::Labels() {
  auto r = Unary<v1::ListLabelsResponse>(client(), [](Client& c, ClientContext* ctx, v1::ListLabelsResponse* out) {
    return c.Social->ListLabels(ctx, v1::Empty(), out);
  });
  if (!r.ok()) return r.status();
  return ToVector(r->labels());
}

Result<v1::Label> App::CreateLabel(const std::string& name) {
  v1::CreateLabelRequest req;
  req.set_name(name);
  return Unary<v1::Label>(client(), [&](Client& c, ClientContext* ctx, v1::Label* out) {
    return c.Social->CreateLabel(ctx, req, out);
  });
}

Status App::AssignLabel(const std::string& label_id, const std::string& friend_user_id, bool remove) {
  v1::AssignLabelRequest req;
  req.set_label_id(label_id);
  req.set_friend_user_id(friend_user_id);
  req.set_remove(remove);
  return UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Social->AssignLabel(ctx, req, out);
  });
}

Result<std::vector<v1::ShareRecord>> App::MyShares() {
  auto r = Unary<v1::ListSharesRecordResponse>(
      client(), [](Client& c, ClientContext* ctx, v1::ListSharesRecordResponse* out) {
        return c.Share->ListMyShares(ctx, v1::Empty(), out);
      });
  if (!r.ok()) return r.status();
  return ToVector(r->shares());
}

// Checks run in order: device registered, client present, server creates the share. Only then is
// the share id mapped to local_path in config, and the daemon reloads so it can serve it. If
// saving config fails, the share already exists on the server but the call returns the error.
Result<v1::ShareRecord> App::AddShare(const std::string& name, const std::string& description,
                                      const std::string& local_path) {
  std::string device_id = cfg_->Get().DeviceID;
  // The share record names this device as owner, so it cannot be created before the device has an
  // id.
  if (device_id.empty()) return Status(Code::kFailedPrecondition, "device not registered yet; start the app first");
  auto c = client();
  if (!c) return NotLoggedIn();
  v1::CreateShareRequest req;
  req.set_name(name);
  req.set_owner_device_id(device_id);
  req.set_description(description);
  auto r = Unary<v1::ShareRecord>(c, [&](Client& cl, ClientContext* ctx, v1::ShareRecord* out) {
    return cl.Share->CreateShare(ctx, req, out);
  });
  if (!r.ok()) return r.status();
  Status saved = cfg_->Update([&](config::ConfigData& d) { d.Shares[r->share_id()] = local_path; });
  if (!saved.ok()) return saved;
  reloadShares();
  return r;
}

// Returns an empty string when the share id has no local path in config.
std::string App::SharePath(const std::string& share_id) {
  auto d = cfg_->Get();
  auto it = d.Shares.find(share_id);
  return it == d.Shares.end() ? std::string() : it->second;
}

Status App::GrantShare(const std::string& share_id, const std::string& grantee_type, const std::string& grantee_id,
                       const std::string& perm) {
  v1::GrantShareRequest req;
  req.set_share_id(share_id);
  req.mutable_grant()->set_grantee_type(grantee_type);
  req.mutable_grant()->set_grantee_id(grantee_id);
  req.mutable_grant()->set_perm(perm);
  Status s = UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Share->GrantShare(ctx, req, out);
  });
  // Any permission other than exactly "rw" is treated as lowering access. For example, after a
  // successful "r" grant the daemon is told; after "rw" it is not.
  if (s.ok() && perm != "rw") grantLowered(share_id, grantee_type, grantee_id);
  return s;
}

Status App::RevokeGrant(const std::string& share_id, const std::string& grantee_type,
                        const std::string& grantee_id) {
  v1::RevokeGrantRequest req;
  req.set_share_id(share_id);
  req.set_grantee_type(grantee_type);
  req.set_grantee_id(grantee_id);
  Status s = UnaryStatus<v1::Empty>(client(), [&](Client& c, ClientContext* ctx, v1::Empty* out) {
    return c.Share->RevokeGrant(ctx, req, out);
  });
  // A successful revoke always lowers access, whatever the previous permission was.
  if (s.ok()) grantLowered(share_id, grantee_type, grantee_id);
  return s;
}

// Lists shares others have made reachable to this account. MountUNCByName looks up owner and name
// here.
Result<std::vector<v1::AccessibleShare>> App::AccessibleShares() {
  auto r = Unary<v1::ListAccessibleSharesResponse>(
      client(), [](Client& c, ClientContext* ctx, v1::ListAccessibleSharesResponse* out) {
        return c.Share->ListAccessibleShares(ctx, v1::Empty(), out);
      });
  if (!r.ok()) return r.status();
  return ToVector(r->shares());
}

}  // namespace kelpa::appcore
