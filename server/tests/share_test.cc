// Grants decide who may use a share; tickets bind a consumer device to it.
#include "server/tests/fixture.h"

namespace kelpa::testing {
namespace {

class ShareTest : public ServerTest {
 protected:
  // What each user sees of owner's share: "" (nothing), "ro" or "rw".
  std::string Seen(const User& u, const std::string& share) {
    v1::ListAccessibleSharesResponse r;
    grpc::Status st = u.share->ListAccessibleShares(u.Ctx().get(), {}, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    for (auto& a : r.shares()) {
      // The share's permission as this user sees it. The result is "" when the share is not in the
      // user's accessible list.
      if (a.share_id() == share) return a.perm();
    }
    return "";
  }

  // The grantee is named by type and id. A public grant uses an empty id.
  grpc::Status Revoke(const User& u, const std::string& share, const std::string& type, const std::string& id) {
    v1::RevokeGrantRequest r;
    r.set_share_id(share);
    r.set_grantee_type(type);
    r.set_grantee_id(id);
    v1::Empty e;
    return u.share->RevokeGrant(u.Ctx().get(), r, &e);
  }

  // Asks the server for a ticket that lets `device` use `share`.
  grpc::Status Ticket(const User& u, const std::string& share, const std::string& device, v1::AccessTicket* t) {
    v1::RequestAccessRequest r;
    r.set_share_id(share);
    r.set_consumer_device_id(device);
    return u.share->RequestAccess(u.Ctx().get(), r, t);
  }
};

TEST_F(ShareTest, EachKindOfGrantReachesExactlyItsUsers) {
  User owner = NewUser("owner");
  User f1 = NewUser("friend1"), f2 = NewUser("friend2"), member = NewUser("member"), stranger = NewUser("stranger");
  Befriend(owner, f1);
  Befriend(owner, f2);
  Befriend(owner, member);
  Befriend(member, stranger);
  std::string share = NewShare(owner, Device(owner, 'o'), "docs");
  // Each result is listed in this order: f1, f2, member, stranger, owner.
  const std::vector<const User*> all = {&f1, &f2, &member, &stranger, &owner};
  auto seen = [&] {
    std::vector<std::string> v;
    for (const User* u : all) v.push_back(Seen(*u, share));
    return v;
  };
  using V = std::vector<std::string>;
  // With no grants nobody sees the share, and the owner's own share is never in its accessible
  // list.
  EXPECT_EQ(seen(), (V{"", "", "", "", ""}));

  // public: every friend of the owner.
  ASSERT_TRUE(Grant(owner, share, "public", "", "ro").ok());
  // f1, f2 and member are the owner's friends. The stranger is only a friend of member, so the
  // stranger sees nothing.
  EXPECT_EQ(seen(), (V{"ro", "ro", "ro", "", ""}));
  ASSERT_TRUE(Revoke(owner, share, "public", "").ok());
  EXPECT_EQ(seen(), (V{"", "", "", "", ""}));

  // friend: that friend only; never a non-friend.
  ASSERT_TRUE(Grant(owner, share, "friend", f2.id(), "rw").ok());
  EXPECT_EQ(seen(), (V{"", "rw", "", "", ""}));
  // A friend grant to someone who is not the owner's friend is refused outright.
  EXPECT_EQ(Grant(owner, share, "friend", stranger.id(), "rw").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(Revoke(owner, share, "friend", f2.id()).ok());

  // label: the friends in the owner's label.
  v1::CreateLabelRequest cl;
  cl.set_name("family");
  v1::Label label;
  ASSERT_TRUE(owner.social->CreateLabel(owner.Ctx().get(), cl, &label).ok());
  v1::AssignLabelRequest al;
  al.set_label_id(label.label_id());
  al.set_friend_user_id(f1.id());
  v1::Empty e;
  ASSERT_TRUE(owner.social->AssignLabel(owner.Ctx().get(), al, &e).ok());
  ASSERT_TRUE(Grant(owner, share, "label", label.label_id(), "rw").ok());
  EXPECT_EQ(seen(), (V{"rw", "", "", "", ""}));
  // The same request with remove set takes f1 out of the label, and f1's access ends with it at
  // once.
  al.set_remove(true);
  ASSERT_TRUE(owner.social->AssignLabel(owner.Ctx().get(), al, &e).ok());
  EXPECT_EQ(seen(), (V{"", "", "", "", ""}));
  ASSERT_TRUE(Revoke(owner, share, "label", label.label_id()).ok());

  // group: its members, friends of the owner or not (an admin's friend).
  v1::CreateGroupRequest cg;
  cg.set_name("club");
  cg.add_initial_member_ids(member.id());
  v1::Group g;
  ASSERT_TRUE(owner.social->CreateGroup(owner.Ctx().get(), cg, &g).ok());
  v1::ManageGroupMemberRequest add;
  add.set_group_id(g.group_id());
  add.set_user_id(member.id());
  // member becomes an admin so that member may admit the stranger below.
  add.set_set_role("admin");
  ASSERT_TRUE(owner.social->ManageGroupMember(owner.Ctx().get(), add, &e).ok());
  // The role is cleared so the next request only adds a member and changes no role.
  add.clear_set_role();
  add.set_user_id(stranger.id());
  ASSERT_TRUE(member.social->ManageGroupMember(member.Ctx().get(), add, &e).ok());
  ASSERT_TRUE(Grant(owner, share, "group", g.group_id(), "ro").ok());
  // Group members see the share whether or not they are the owner's friends. f1 and f2 are not in
  // the group, and the owner is never listed.
  EXPECT_EQ(seen(), (V{"", "", "ro", "ro", ""}));

  // The best of several grants counts.
  ASSERT_TRUE(Grant(owner, share, "friend", member.id(), "rw").ok());
  // member holds ro through the group and rw as a friend, and the higher permission wins.
  EXPECT_EQ(seen(), (V{"", "", "rw", "ro", ""}));
  // Revoking the group grant removes the stranger's only route, while member keeps rw through the
  // friend grant.
  ASSERT_TRUE(Revoke(owner, share, "group", g.group_id()).ok());
  EXPECT_EQ(seen(), (V{"", "", "rw", "", ""}));

  v1::ListSharesRecordResponse mine;
  ASSERT_TRUE(owner.share->ListMyShares(owner.Ctx().get(), {}, &mine).ok());
  ASSERT_EQ(mine.shares_size(), 1);
  // After the earlier revokes, only the friend grant to member is left.
  ASSERT_EQ(mine.shares(0).grants_size(), 1);
  EXPECT_EQ(mine.shares(0).grants(0).grantee_type(), "friend");
  EXPECT_EQ(mine.shares(0).grants(0).grantee_id(), member.id());
  EXPECT_EQ(mine.shares(0).grants(0).perm(), "rw");
}

// A member cannot widen a group that a share is granted to: only its owner
// and the admins she names admit anyone, rename it or inherit it.
TEST_F(ShareTest, AGroupGrantReachesOnlyWhomTheOwnerOrAnAdminAdmits) {
  User alice = NewUser("alice"), bob = NewUser("bob"), carol = NewUser("carol"), mallory = NewUser("mallory");
  Befriend(alice, bob);
  Befriend(alice, carol);
  Befriend(bob, mallory);
  Befriend(carol, mallory);
  const std::string share = NewShare(alice, Device(alice, 'a'), "docs");
  const std::string mallory_dev = Device(mallory, 'm');
  v1::CreateGroupRequest cg;
  cg.set_name("family");
  cg.add_initial_member_ids(bob.id());
  v1::Group g;
  ASSERT_TRUE(alice.social->CreateGroup(alice.Ctx().get(), cg, &g).ok());
  // Only the group, and not any friend grant, gives bob access, so the later changes to who is in
  // the group decide who sees the share.
  ASSERT_TRUE(Grant(alice, share, "group", g.group_id(), "rw").ok());
  ASSERT_EQ(Seen(bob, share), "rw");

  // Adds `who` when called without a role, and sets their role when one is given. It returns the
  // full status so the refusal message can be checked.
  auto manage = [&](const User& u, const User& who, const std::string& role = "") {
    v1::ManageGroupMemberRequest r;
    r.set_group_id(g.group_id());
    r.set_user_id(who.id());
    r.set_set_role(role);
    v1::Empty e;
    return u.social->ManageGroupMember(u.Ctx().get(), r, &e);
  };
  // Removes the caller from the group itself.
  auto leave = [&](const User& u) {
    v1::ManageGroupMemberRequest r;
    r.set_group_id(g.group_id());
    r.set_user_id(u.id());
    r.set_remove(true);
    v1::Empty e;
    return u.social->ManageGroupMember(u.Ctx().get(), r, &e).error_code();
  };
  auto rename = [&](const User& u) {
    v1::RenameGroupRequest r;
    r.set_group_id(g.group_id());
    r.set_name("mallory's");
    v1::Empty e;
    return u.social->RenameGroup(u.Ctx().get(), r, &e);
  };

  // Bob, a plain member, adds his friend: refused, and she reaches nothing.
  grpc::Status added = manage(bob, mallory);
  EXPECT_EQ(added.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(added.error_message(), "only the group owner or an admin can add members");
  v1::AccessTicket t;
  // mallory never got into the group, so no ticket is issued and the share stays invisible to her.
  EXPECT_EQ(Ticket(mallory, share, mallory_dev, &t).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Seen(mallory, share), "");
  // A plain member cannot promote himself to admin either.
  EXPECT_EQ(manage(bob, bob, "admin").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  grpc::Status renamed = rename(bob);
  EXPECT_EQ(renamed.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(renamed.error_message(), "only the group owner or an admin can rename the group");

  // Alice names carol, who joined after bob, an admin: carol's friend gets in.
  ASSERT_TRUE(manage(alice, carol).ok());
  ASSERT_TRUE(manage(alice, carol, "admin").ok());
  // An admin that alice named may admit carol's friend, who then gets the group's rw access.
  ASSERT_TRUE(manage(carol, mallory).ok());
  EXPECT_EQ(Seen(mallory, share), "rw");
  EXPECT_TRUE(Ticket(mallory, share, mallory_dev, &t).ok());
  ASSERT_EQ(leave(mallory), grpc::StatusCode::OK);
  // Leaving the group ends mallory's access.
  EXPECT_EQ(Seen(mallory, share), "");

  // Alice leaves: the admin, not the longer-standing plain member, owns the
  // group, and alice's grant reaches no one any more.
  ASSERT_EQ(leave(alice), grpc::StatusCode::OK);
  v1::ListGroupsResponse lg;
  ASSERT_TRUE(bob.social->ListGroups(bob.Ctx().get(), {}, &lg).ok());
  ASSERT_EQ(lg.groups_size(), 1);
  // Ownership passes to the admin, carol, even though bob joined earlier.
  EXPECT_EQ(lg.groups(0).owner_id(), carol.id());
  // The group grant stops reaching anyone once alice no longer owns the group.
  EXPECT_EQ(Seen(bob, share), "");
  // bob is still a plain member under the new owner, so he still may not add anyone.
  EXPECT_EQ(manage(bob, mallory).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_EQ(leave(carol), grpc::StatusCode::OK);
  ASSERT_TRUE(bob.social->ListGroups(bob.Ctx().get(), {}, &lg).ok());
  ASSERT_EQ(lg.groups_size(), 1);
  // With no admin left, ownership falls to the remaining member, bob.
  EXPECT_EQ(lg.groups(0).owner_id(), bob.id()) << "no admin left: the longest-standing member";
}

TEST_F(ShareTest, BadGrantsAreInvalidAndOthersSharesUntouchable) {
  User owner = NewUser("owner"), other = NewUser("other");
  Befriend(owner, other);
  std::string share = NewShare(owner, Device(owner, 'o'), "docs");
  for (auto [type, perm] : std::vector<std::pair<std::string, std::string>>{
           {"everyone", "ro"}, {"", "ro"}, {"public", "RW"}, {"public", ""}, {"public", "wo"}}) {
    // Refused grants include an unknown or empty grantee type, a permission other than exactly
    // "ro" or "rw" ("RW" fails, so case matters), and an empty permission.
    EXPECT_EQ(Grant(owner, share, type, "", perm).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << type << perm;
  }
  EXPECT_EQ(Revoke(owner, share, "all", "").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A user who is not the owner gets NOT_FOUND, as if the share did not exist, even though other
  // is the owner's friend.
  EXPECT_EQ(Grant(other, share, "public", "", "rw").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Grant(owner, share, "label", "no-label", "rw").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Grant(owner, share, "group", "no-group", "rw").error_code(), grpc::StatusCode::NOT_FOUND);
  v1::DeleteShareRequest del;
  del.set_share_id(share);
  v1::Empty e;
  EXPECT_EQ(other.share->DeleteShare(other.Ctx().get(), del, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  // Shares only on one's own devices.
  v1::CreateShareRequest cs;
  cs.set_name("x");
  cs.set_owner_device_id(Device(other, 'p'));
  v1::ShareRecord rec;
  // A share can only be created on the caller's own device. Another user's device reads as not
  // found.
  EXPECT_EQ(owner.share->CreateShare(owner.Ctx().get(), cs, &rec).error_code(), grpc::StatusCode::NOT_FOUND);
  cs.set_owner_device_id(Device(owner, 'o'));
  cs.set_name("docs");
  // The name "docs" is already used on this device.
  EXPECT_EQ(owner.share->CreateShare(owner.Ctx().get(), cs, &rec).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  cs.set_name("../up");
  // A name that climbs out of its folder is refused.
  EXPECT_EQ(owner.share->CreateShare(owner.Ctx().get(), cs, &rec).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // `del` still names the share, so the owner's delete succeeds where other's failed.
  ASSERT_TRUE(owner.share->DeleteShare(owner.Ctx().get(), del, &e).ok());
  v1::ListSharesRecordResponse mine;
  ASSERT_TRUE(owner.share->ListMyShares(owner.Ctx().get(), {}, &mine).ok());
  EXPECT_EQ(mine.shares_size(), 0);
}

TEST_F(ShareTest, AnnounceOnlyForOwnDevices) {
  User a = NewUser("a1"), b = NewUser("b1");
  std::string bdev = Device(b, 'b');
  v1::AnnounceEndpointRequest r;
  r.set_device_id(bdev);
  r.add_addrs("127.0.0.1:1");
  v1::Empty e;
  EXPECT_EQ(a.share->AnnounceEndpoint(a.Ctx().get(), r, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  r.set_device_id("");
  // An empty device id is treated like someone else's device.
  EXPECT_EQ(a.share->AnnounceEndpoint(a.Ctx().get(), r, &e).error_code(), grpc::StatusCode::NOT_FOUND);
  r.set_device_id(bdev);
  EXPECT_TRUE(b.share->AnnounceEndpoint(b.Ctx().get(), r, &e).ok());
  // Together with the first address this makes exactly 64, the limit, which is still accepted.
  for (int i = 2; i <= 64; i++) r.add_addrs("127.0.0.1:" + std::to_string(i));
  EXPECT_TRUE(b.share->AnnounceEndpoint(b.Ctx().get(), r, &e).ok()) << "64 addresses";
  // The 65th address crosses the limit and the whole announcement is refused.
  r.add_addrs("127.0.0.1:65");
  grpc::Status many = b.share->AnnounceEndpoint(b.Ctx().get(), r, &e);
  EXPECT_EQ(many.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(many.error_message(), "at most 64 addresses may be announced");
}

TEST_F(ShareTest, TicketsNeedAGrantAndOwnDeviceAndValidateOnlyForTheOwner) {
  User owner = NewUser("owner"), friend_ = NewUser("friend"), other = NewUser("other");
  Befriend(owner, friend_);
  Befriend(owner, other);
  std::string share = NewShare(owner, Device(owner, 'o'), "docs");
  std::string fdev = Device(friend_, 'f'), odev = Device(other, 'x');
  v1::AccessTicket t;
  EXPECT_EQ(Ticket(friend_, share, fdev, &t).error_code(), grpc::StatusCode::PERMISSION_DENIED) << "no grant";
  ASSERT_TRUE(Grant(owner, share, "friend", friend_.id(), "ro").ok());
  // The ticket must be for the requester's own device. A friend who holds a grant still cannot
  // name someone else's device.
  EXPECT_EQ(Ticket(friend_, share, odev, &t).error_code(), grpc::StatusCode::NOT_FOUND) << "someone else's device";
  // other owns this device but has no grant on the share.
  EXPECT_EQ(Ticket(other, share, odev, &t).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Ticket(friend_, "no-share", fdev, &t).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(Ticket(friend_, share, fdev, &t).ok());
  EXPECT_EQ(t.perm(), "ro");

  v1::ValidateAccessRequest vr;
  vr.set_token(t.token());
  v1::AccessGrant g;
  // Only the share's owner may validate a ticket. The ticket's holder and other users get
  // PERMISSION_DENIED.
  for (const User* u : {&friend_, &other}) {
    EXPECT_EQ(u->share->ValidateAccess(u->Ctx().get(), vr, &g).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  ASSERT_TRUE(owner.share->ValidateAccess(owner.Ctx().get(), vr, &g).ok());
  EXPECT_EQ(g.perm(), "ro");
  // The grant as it is now: raised, then revoked.
  ASSERT_TRUE(Grant(owner, share, "friend", friend_.id(), "rw").ok());
  ASSERT_TRUE(owner.share->ValidateAccess(owner.Ctx().get(), vr, &g).ok());
  // The same token now validates as rw, so validation reports the current grant rather than what
  // the ticket was issued with.
  EXPECT_EQ(g.perm(), "rw");
  ASSERT_TRUE(Revoke(owner, share, "friend", friend_.id()).ok());
  // Once the grant is revoked, the old ticket no longer validates.
  EXPECT_EQ(owner.share->ValidateAccess(owner.Ctx().get(), vr, &g).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  vr.set_token("");
  // An empty token must fail. The test does not check which error code comes back.
  EXPECT_FALSE(owner.share->ValidateAccess(owner.Ctx().get(), vr, &g).ok());
}

}  // namespace
}  // namespace kelpa::testing
