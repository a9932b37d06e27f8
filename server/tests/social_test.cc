// Friends, friend requests, labels and groups.
#include "server/tests/fixture.h"

namespace kelpa::testing {
namespace {

class SocialTest : public ServerTest {
 protected:
  // Returns the usernames of u's friends in the order the server lists them; tests compare against
  // one-name vectors.
  static std::vector<std::string> Friends(const User& u) {
    v1::ListFriendsResponse r;
    EXPECT_TRUE(u.social->ListFriends(u.Ctx().get(), {}, &r).ok());
    std::vector<std::string> out;
    for (auto& f : r.friends()) out.push_back(f.username());
    return out;
  }
  // Expects exactly one group. An empty list returns a default Group, so callers see empty fields
  // instead of indexing out of range.
  static v1::Group OnlyGroup(const User& u) {
    v1::ListGroupsResponse r;
    EXPECT_TRUE(u.social->ListGroups(u.Ctx().get(), {}, &r).ok());
    EXPECT_EQ(r.groups_size(), 1);
    return r.groups_size() ? r.groups(0) : v1::Group{};
  }
  // Returns only the status code so tests can compare outcomes directly. remove false adds who,
  // and role is passed through to set_set_role.
  static grpc::StatusCode Manage(const User& u, const std::string& g, const std::string& who, bool remove,
                                 const std::string& role = "") {
    v1::ManageGroupMemberRequest r;
    r.set_group_id(g);
    r.set_user_id(who);
    r.set_remove(remove);
    r.set_set_role(role);
    v1::Empty e;
    return u.social->ManageGroupMember(u.Ctx().get(), r, &e).error_code();
  }
};

TEST_F(SocialTest, FriendRequestsAndAnswers) {
  User a = NewUser("amy"), b = NewUser("bill"), c = NewUser("cat");
  v1::SendFriendRequestRequest req;
  req.set_target_user_id(b.id());
  req.set_message("hi, it's amy");
  v1::Empty e;
  ASSERT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), req, &e).ok());
  req.set_target_user_id(a.id());
  // A user may not send a friend request to herself.
  EXPECT_EQ(a.social->SendFriendRequest(a.Ctx().get(), req, &e).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  req.set_target_user_id("nobody");
  EXPECT_EQ(a.social->SendFriendRequest(a.Ctx().get(), req, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  v1::ListFriendRequestsResponse list;
  ASSERT_TRUE(b.social->ListFriendRequests(b.Ctx().get(), {}, &list).ok());
  ASSERT_EQ(list.requests_size(), 1);
  EXPECT_EQ(list.requests(0).from().user_id(), a.id());
  EXPECT_EQ(list.requests(0).from().username(), "amy");
  EXPECT_EQ(list.requests(0).message(), "hi, it's amy");
  EXPECT_GT(list.requests(0).created_unix(), 0);
  v1::RespondFriendRequestRequest ans;
  ans.set_requester_user_id(c.id());
  ans.set_accept(true);
  // Cat never asked Bill, so answering a request from her is NOT_FOUND.
  EXPECT_EQ(b.social->RespondFriendRequest(b.Ctx().get(), ans, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  ans.set_requester_user_id(a.id());
  ASSERT_TRUE(b.social->RespondFriendRequest(b.Ctx().get(), ans, &e).ok());
  EXPECT_EQ(Friends(a), std::vector<std::string>{"bill"});
  EXPECT_EQ(Friends(b), std::vector<std::string>{"amy"});
  req.set_target_user_id(b.id());
  // Friends already, so a fresh request is refused.
  EXPECT_EQ(a.social->SendFriendRequest(a.Ctx().get(), req, &e).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  // A declined request leaves no friendship; asking each other makes one.
  req.set_target_user_id(c.id());
  ASSERT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), req, &e).ok());
  ans.set_requester_user_id(a.id());
  ans.set_accept(false);
  ASSERT_TRUE(c.social->RespondFriendRequest(c.Ctx().get(), ans, &e).ok());
  EXPECT_TRUE(Friends(c).empty());
  // After a decline the same request can be sent again. Below, Cat asking Amy while Amy's request
  // is pending makes them friends with no answer call.
  ASSERT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), req, &e).ok());
  req.set_target_user_id(a.id());
  ASSERT_TRUE(c.social->SendFriendRequest(c.Ctx().get(), req, &e).ok());
  EXPECT_EQ(Friends(c), std::vector<std::string>{"amy"});
}

TEST_F(SocialTest, LabelsHoldOnlyFriends) {
  User a = NewUser("amy"), b = NewUser("bill"), c = NewUser("cat");
  Befriend(a, b);
  v1::CreateLabelRequest cl;
  cl.set_name("work");
  v1::Label l;
  ASSERT_TRUE(a.social->CreateLabel(a.Ctx().get(), cl, &l).ok());
  // Label names are unique per owner.
  EXPECT_EQ(a.social->CreateLabel(a.Ctx().get(), cl, &l).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  v1::AssignLabelRequest al;
  al.set_label_id(l.label_id());
  al.set_friend_user_id(c.id());
  v1::Empty e;
  // Only friends can be labelled; Cat is not Amy's friend.
  EXPECT_EQ(a.social->AssignLabel(a.Ctx().get(), al, &e).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  al.set_friend_user_id(b.id());
  ASSERT_TRUE(a.social->AssignLabel(a.Ctx().get(), al, &e).ok());
  // Labels are looked up per owner, so Bill using Amy's label id gets NOT_FOUND rather than
  // PERMISSION_DENIED.
  EXPECT_EQ(b.social->AssignLabel(b.Ctx().get(), al, &e).error_code(), grpc::StatusCode::NOT_FOUND) << "not b's label";
  v1::ListLabelsResponse ls;
  ASSERT_TRUE(a.social->ListLabels(a.Ctx().get(), {}, &ls).ok());
  ASSERT_EQ(ls.labels_size(), 1);
  EXPECT_EQ(ls.labels(0).name(), "work");
  ASSERT_EQ(ls.labels(0).member_ids_size(), 1);
  EXPECT_EQ(ls.labels(0).member_ids(0), b.id());
}

TEST_F(SocialTest, GroupsOwnersMembersAndLeaving) {
  User a = NewUser("amy"), b = NewUser("bill"), c = NewUser("cat"), d = NewUser("dan");
  Befriend(a, b);
  Befriend(b, c);
  v1::SetAvatarRequest av;
  av.set_avatar("bill's face");
  v1::Empty e;
  ASSERT_TRUE(b.auth->SetAvatar(b.Ctx().get(), av, &e).ok());
  v1::CreateGroupRequest cg;
  cg.set_name("team");
  cg.add_initial_member_ids(c.id());
  v1::Group g;
  // Initial members must be the creator's friends, and Cat is not Amy's.
  EXPECT_EQ(a.social->CreateGroup(a.Ctx().get(), cg, &g).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  cg.clear_initial_member_ids();
  cg.add_initial_member_ids(b.id());
  ASSERT_TRUE(a.social->CreateGroup(a.Ctx().get(), cg, &g).ok());
  EXPECT_EQ(g.owner_id(), a.id());
  // The creator is listed first with role "owner", then the initial members with their username as
  // display name and their avatar.
  ASSERT_EQ(g.members_size(), 2);
  EXPECT_EQ(g.members(0).role(), "owner");
  EXPECT_EQ(g.members(1).display_name(), "bill");
  EXPECT_EQ(g.members(1).avatar(), "bill's face");
  const std::string gid = g.group_id();

  EXPECT_EQ(Manage(a, gid, c.id(), false), grpc::StatusCode::PERMISSION_DENIED) << "c is not a's friend";
  EXPECT_EQ(Manage(b, gid, c.id(), false), grpc::StatusCode::PERMISSION_DENIED) << "b is a plain member";
  EXPECT_EQ(Manage(b, gid, b.id(), false, "admin"), grpc::StatusCode::PERMISSION_DENIED) << "only the owner sets roles";
  EXPECT_EQ(Manage(a, gid, b.id(), false, "admin"), grpc::StatusCode::OK);
  EXPECT_EQ(Manage(b, gid, c.id(), false), grpc::StatusCode::OK) << "an admin adds her friends";
  // Dan is no member, so the group is not found for him.
  EXPECT_EQ(Manage(d, gid, d.id(), false), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Manage(c, gid, b.id(), true), grpc::StatusCode::PERMISSION_DENIED) << "members remove only themselves";

  v1::RenameGroupRequest rn;
  rn.set_group_id(gid);
  rn.set_name("new name");
  EXPECT_EQ(c.social->RenameGroup(c.Ctx().get(), rn, &e).error_code(), grpc::StatusCode::PERMISSION_DENIED)
      << "plain members do not rename";
  ASSERT_TRUE(b.social->RenameGroup(b.Ctx().get(), rn, &e).ok());
  EXPECT_EQ(d.social->RenameGroup(d.Ctx().get(), rn, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(OnlyGroup(c).name(), "new name");

  // The owner leaves: the longest-standing admin owns the group.
  EXPECT_EQ(Manage(a, gid, a.id(), true), grpc::StatusCode::OK);
  v1::ListGroupsResponse none;
  ASSERT_TRUE(a.social->ListGroups(a.Ctx().get(), {}, &none).ok());
  EXPECT_EQ(none.groups_size(), 0);
  // Amy is gone, leaving Bill, the admin, as owner listed first, and Cat.
  v1::Group after = OnlyGroup(c);
  EXPECT_EQ(after.owner_id(), b.id());
  ASSERT_EQ(after.members_size(), 2);
  EXPECT_EQ(after.members(0).user_id(), b.id());
  EXPECT_EQ(after.members(0).role(), "owner");
  EXPECT_EQ(Manage(b, gid, c.id(), true), grpc::StatusCode::OK) << "the owner removes members";
  // Cat's removal leaves Bill alone in the group.
  EXPECT_EQ(OnlyGroup(b).members_size(), 1);
}

}  // namespace
}  // namespace kelpa::testing
