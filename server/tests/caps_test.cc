// No account crowds another out: what one account may own has caps, and
// every list another user receives still comes, cut in a defined way.
// The caps are scaled down here so that the attacks stay small.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "server/tests/fixture.h"
#include "server/tests/sql.h"

namespace kelpa::testing {
namespace {

using Code = grpc::StatusCode;

// The constructor runs before SetUp starts the server, so these lowered caps reach the server's
// command line as repeated "--cap name=value" pairs.
class CapsTest : public ServerTest {
 protected:
  CapsTest() {
    for (const char* cap : {"shares=5", "listed-shares=8", "list-description-bytes=10000", "groups-owned=4",
                            "groups-joined=6", "group-members=5", "list-avatar-bytes=300000", "labels=3",
                            "friend-requests=2", "listed-requests=2", "grants=2", "sessions=10"}) {
      options.args.push_back("--cap");
      options.args.push_back(cap);
    }
  }

  // The result is copied into g only when g is given, and this happens even on failure. The status
  // is always returned.
  static grpc::Status NewGroup(const User& u, const std::vector<std::string>& members, v1::Group* g = nullptr) {
    v1::CreateGroupRequest cg;
    cg.set_name("g");
    for (const std::string& m : members) cg.add_initial_member_ids(m);
    v1::Group out;
    grpc::Status st = u.social->CreateGroup(u.Ctx().get(), cg, &out);
    if (g) *g = out;
    return st;
  }
  // A failed list records a non-fatal expectation and returns an empty response.
  static v1::ListGroupsResponse Groups(const User& u) {
    v1::ListGroupsResponse r;
    grpc::Status st = u.social->ListGroups(u.Ctx().get(), {}, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r;
  }
  static v1::ListAccessibleSharesResponse Accessible(const User& u) {
    v1::ListAccessibleSharesResponse r;
    grpc::Status st = u.share->ListAccessibleShares(u.Ctx().get(), {}, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r;
  }
  // Each share carries a 4096-byte description so the description budget can be counted. On
  // failure id receives the empty share_id.
  static grpc::Status Share(const User& u, const std::string& dev, const std::string& name, std::string* id = nullptr) {
    v1::CreateShareRequest req;
    req.set_name(name);
    req.set_owner_device_id(dev);
    req.set_description(std::string(4096, 'd'));
    v1::ShareRecord rec;
    grpc::Status st = u.share->CreateShare(u.Ctx().get(), req, &rec);
    if (id) *id = rec.share_id();
    return st;
  }
};

// Both the status code and the exact message must match.
void ExpectExhausted(const grpc::Status& st, const std::string& text) {
  EXPECT_EQ(st.error_code(), Code::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_EQ(st.error_message(), text);
}

TEST_F(CapsTest, AFriendCannotCrowdTheVictimsGroupsOut) {
  User victim = NewUser("victim"), mallory = NewUser("mallory"), trudy = NewUser("trudy"), honest = NewUser("honest");
  // Befriending lets each of them put the victim into groups.
  for (const User* u : {&mallory, &trudy, &honest}) Befriend(*u, victim);
  v1::SetAvatarRequest av;
  av.set_avatar(std::string(256 << 10, 'a'));
  v1::Empty e;
  for (const User* u : {&mallory, &trudy}) ASSERT_TRUE(u->auth->SetAvatar(u->Ctx().get(), av, &e).ok());

  // Groups of one's own, and members of one group.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(NewGroup(mallory, {victim.id()}).ok()) << i;
  ExpectExhausted(NewGroup(mallory, {victim.id()}), "this account has 4 groups of its own already; leave one first");
  // Five named members plus trudy make six, one over group-members=5. The size refusal comes even
  // though these ids name no users.
  ExpectExhausted(NewGroup(trudy, {"a", "b", "c", "d", "e"}), "a group has at most 5 members");
  // Groups a user can be put in.
  ASSERT_TRUE(NewGroup(trudy, {victim.id()}).ok());
  ASSERT_TRUE(NewGroup(trudy, {victim.id()}).ok());
  // The victim is now in 4 + 2 = 6 groups, which is groups-joined=6, so a seventh placement is
  // refused.
  ExpectExhausted(NewGroup(trudy, {victim.id()}), "this user is in 6 groups already and cannot be put in more");
  // Creating her own group would put the victim in a seventh group.
  ExpectExhausted(NewGroup(victim, {}), "this account has 6 groups already; leave one first");

  // She still lists every group with every member; the avatars stop at the
  // answer's budget (one of 256 KiB fits in 300,000 bytes).
  v1::ListGroupsResponse mine = Groups(victim);
  ASSERT_EQ(mine.groups_size(), 6);
  size_t avatars = 0;
  for (const v1::Group& g : mine.groups()) {
    ASSERT_EQ(g.members_size(), 2);
    EXPECT_FALSE(g.members(0).display_name().empty());
    for (const v1::GroupMember& m : g.members()) avatars += m.avatar().size();
  }
  // All six groups include a 262,144-byte avatar, from mallory or trudy. Under
  // list-avatar-bytes=300000 only one fits, since two would take 524,288.
  EXPECT_EQ(avatars, size_t{256 << 10});

  // Leaving one makes room for an honest friend's group.
  v1::ManageGroupMemberRequest leave;
  leave.set_group_id(mine.groups(0).group_id());
  leave.set_user_id(victim.id());
  leave.set_remove(true);
  ASSERT_TRUE(victim.social->ManageGroupMember(victim.Ctx().get(), leave, &e).ok());
  ASSERT_TRUE(NewGroup(honest, {victim.id()}).ok());
  // Leaving one and joining honest's group brings the count back to 6.
  EXPECT_EQ(Groups(victim).groups_size(), 6);

  // Memberships made before the cap are listed up to it, earliest first.
  ASSERT_TRUE(srv->Stop().ok());
  // 270 groups owned by mallory, each with the victim as member at joined_seq 1000000. The check
  // below expects these to sort after her own memberships.
  ASSERT_EQ(RunSql(srv->data_dir(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 270) "
                   "INSERT INTO chat_groups (id, name, owner_id, created_unix) "
                   "SELECT 'old' || i, 'old', '" + mallory.id() + "', 0 FROM n;"
                   "INSERT INTO group_members (group_id, user_id, role, joined_seq) "
                   "SELECT id, '" + victim.id() + "', 'member', 1000000 FROM chat_groups WHERE id LIKE 'old%';"
                   "INSERT INTO group_members (group_id, user_id, role, joined_seq) "
                   "SELECT id, '" + mallory.id() + "', 'owner', 1000000 FROM chat_groups WHERE id LIKE 'old%';"),
            "");
  ASSERT_TRUE(srv->Restart().ok());
  // The restart replaced the channel, so the victim's stubs are rebuilt.
  Reconnect(victim);
  mine = Groups(victim);
  ASSERT_EQ(mine.groups_size(), 6);
  // The sixth listed group does not start with "old", so all six come from her earlier
  // memberships.
  EXPECT_NE(mine.groups(5).group_id().rfind("old", 0), 0u) << "the groups she joined first come first";
}

TEST_F(CapsTest, AFriendsManySharesLeaveAnHonestFriendsShareListed) {
  // "aaa-mallory" sorts before "honest", so mallory's shares lead the owner-and-name order.
  User victim = NewUser("victim"), mallory = NewUser("aaa-mallory"), honest = NewUser("honest");
  Befriend(mallory, victim);
  Befriend(honest, victim);
  const std::string mdev = Device(mallory, 'm');
  for (int i = 0; i < 5; i++) {
    std::string id;
    ASSERT_TRUE(Share(mallory, mdev, "m" + std::to_string(i), &id).ok()) << i;
    ASSERT_TRUE(Grant(mallory, id, "public", "", "ro").ok());
  }
  ExpectExhausted(Share(mallory, mdev, "m5"), "this account has 5 shares already; delete one first");
  std::string hid;
  ASSERT_TRUE(Share(honest, Device(honest, 'h'), "honest-docs", &hid).ok());
  ASSERT_TRUE(Grant(honest, hid, "friend", victim.id(), "rw").ok());
  // Five public shares from mallory plus honest's friend grant make six.
  EXPECT_EQ(Accessible(victim).shares_size(), 6);

  // Grants of one share.
  ASSERT_TRUE(Grant(honest, hid, "public", "", "ro").ok());
  // The second grant gives honest's share two grants, friend and public. Changing the public
  // grant's perm keeps the count at 2.
  EXPECT_EQ(Grant(honest, hid, "public", "", "rw").error_code(), Code::OK) << "a grant changed is no new one";
  v1::CreateLabelRequest cl;
  cl.set_name("close");
  v1::Label label;
  ASSERT_TRUE(honest.social->CreateLabel(honest.Ctx().get(), cl, &label).ok());
  ExpectExhausted(Grant(honest, hid, "label", label.label_id(), "ro"),
                  "a share has at most 2 grants; grant a label or a group instead");

  // 17,000 shares stored before the cap, with 4 KiB descriptions: the
  // answer names 8 shares taken in turns, so the honest friend's is among
  // them, and carries descriptions while they fit 10,000 bytes.
  ASSERT_TRUE(srv->Stop().ok());
  // 17,000 public shares named a00001 to a17000. Each hex(zeroblob(2048)) is 4,096 characters,
  // matching the 4 KiB descriptions.
  ASSERT_EQ(RunSql(srv->data_dir(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17000) "
                   "INSERT INTO shares (id, owner_id, device_id, name, description, created_unix) "
                   "SELECT 'old' || i, '" + mallory.id() + "', '" + mdev +
                       "', printf('a%05d', i), hex(zeroblob(2048)), 0 FROM n;"
                       "INSERT INTO grants (share_id, grantee_type, grantee_id, perm, added_seq) "
                       "SELECT id, 'public', '', 'ro', 0 FROM shares WHERE id LIKE 'old%';"),
            "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(victim);
  v1::ListAccessibleSharesResponse seen = Accessible(victim);
  // listed-shares=8 limits the answer to eight shares.
  ASSERT_EQ(seen.shares_size(), 8);
  size_t descriptions = 0;
  bool honest_listed = false;
  for (int i = 0; i < seen.shares_size(); i++) {
    const v1::AccessibleShare& s = seen.shares(i);
    descriptions += s.description().size();
    if (s.share_id() == hid) {
      honest_listed = true;
      // The friend grant's "rw" is reported, not the public grant's "ro".
      EXPECT_EQ(s.perm(), "rw");
      EXPECT_EQ(s.description().size(), 4096u) << "the first turn's descriptions come first";
    }
    if (i > 0) {
      const v1::AccessibleShare& p = seen.shares(i - 1);
      EXPECT_LT(std::tie(p.owner_username(), p.name()), std::tie(s.owner_username(), s.name()))
          << "owner and name order";
    }
  }
  EXPECT_TRUE(honest_listed);
  // Two 4,096-byte descriptions make 8,192 and fit 10,000; a third would make 12,288.
  EXPECT_LE(descriptions, 10000u);
  EXPECT_GT(descriptions, 0u);
}

TEST_F(CapsTest, LabelsRequestsAndSessionsHaveCaps) {
  User victim = NewUser("victim"), a = NewUser("asker1"), b = NewUser("asker2"), c = NewUser("asker3");
  v1::CreateLabelRequest cl;
  v1::Label l;
  for (int i = 0; i < 3; i++) {
    cl.set_name("l" + std::to_string(i));
    ASSERT_TRUE(victim.social->CreateLabel(victim.Ctx().get(), cl, &l).ok());
  }
  cl.set_name("l3");
  ExpectExhausted(victim.social->CreateLabel(victim.Ctx().get(), cl, &l),
                  "this account has 3 labels already; no more can be made");

  // Requests that wait for an answer: two per sender; asking again is no new one.
  v1::SendFriendRequestRequest fr;
  v1::Empty e;
  for (const User* to : {&victim, &b}) {
    // Two pending requests from a reach friend-requests=2.
    fr.set_target_user_id(to->id());
    ASSERT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), fr, &e).ok());
  }
  fr.set_target_user_id(victim.id());
  fr.set_message("again");
  // Sending to the victim again, now with a message, updates the same request, so it is not
  // counted again.
  EXPECT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), fr, &e).ok());
  fr.set_target_user_id(c.id());
  ExpectExhausted(a.social->SendFriendRequest(a.Ctx().get(), fr, &e),
                  "this account has 2 friend requests waiting for an answer already; wait for answers first");
  // The victim's list names the newest two of three.
  fr.set_target_user_id(victim.id());
  ASSERT_TRUE(b.social->SendFriendRequest(b.Ctx().get(), fr, &e).ok());
  ASSERT_TRUE(c.social->SendFriendRequest(c.Ctx().get(), fr, &e).ok());
  v1::ListFriendRequestsResponse reqs;
  ASSERT_TRUE(victim.social->ListFriendRequests(victim.Ctx().get(), {}, &reqs).ok());
  // The victim has three pending requests but listed-requests=2 shows two, in ascending
  // created_unix order.
  ASSERT_EQ(reqs.requests_size(), 2);
  EXPECT_LE(reqs.requests(0).created_unix(), reqs.requests(1).created_unix());

  // Sessions: past ten, a login ends the oldest one but the first (a
  // device that stays signed in, here the registration's, made older).
  ASSERT_TRUE(srv->Stop().ok());
  // Back-dating the victim's only session, the one from registration, by 100 seconds makes it the
  // oldest.
  ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE sessions SET created_unix = created_unix - 100 WHERE user_id = '" +
                                        victim.id() + "'"),
            "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(victim);
  std::vector<std::string> tokens;
  // With the first session, ten logins make 11 sessions against sessions=10, so exactly one must
  // end.
  for (int i = 0; i < 10; i++) {
    v1::AuthResponse out;
    ASSERT_TRUE(Login(*victim.auth, "victim", "pw-victim", &out).ok());
    tokens.push_back(out.token());
  }
  auto valid = [&](const std::string& t) {
    grpc::ClientContext ctx;
    Authorize(ctx, t);
    v1::MyProfile p;
    return victim.auth->GetMyProfile(&ctx, {}, &p).ok();
  };
  EXPECT_TRUE(valid(victim.a.token)) << "the first session stays";
  EXPECT_TRUE(valid(tokens.back())) << "the newest stays";
  // The first session is kept, so one of the ten login tokens stops working.
  EXPECT_EQ(std::count_if(tokens.begin(), tokens.end(), valid), 9) << "one of the logins' sessions ended";
}

// The crowding cases at full size, under the caps as they ship: stored
// before the caps stood, 270 groups with a 256 KiB avatar in each and
// 17,000 public shares with 4 KiB descriptions.
class DefaultCapsTest : public ServerTest {};

// DefaultCapsTest passes no --cap arguments, so the caps the server ships with apply.
TEST_F(DefaultCapsTest, FullSizeCrowdingStillLists) {
  User victim = NewUser("victim"), mallory = NewUser("aaa-mallory"), honest = NewUser("honest");
  Befriend(mallory, victim);
  Befriend(honest, victim);
  v1::SetAvatarRequest av;
  av.set_avatar(std::string(256 << 10, 'a'));
  v1::Empty e;
  ASSERT_TRUE(mallory.auth->SetAvatar(mallory.Ctx().get(), av, &e).ok());
  const std::string mdev = Device(mallory, 'm');
  const std::string hid = NewShare(honest, Device(honest, 'h'), "honest-docs");
  ASSERT_TRUE(Grant(honest, hid, "public", "", "ro").ok());
  ASSERT_TRUE(srv->Stop().ok());
  const std::string m = "'" + mallory.id() + "'", v = "'" + victim.id() + "'";
  // 270 groups g1 to g270, each with the victim and mallory, and 17,000 public shares s1 to s17000
  // from mallory, all inserted while the server is stopped.
  ASSERT_EQ(RunSql(srv->data_dir(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 270) "
                   "INSERT INTO chat_groups (id, name, owner_id, created_unix) SELECT 'g' || i, 'g', " + m +
                       ", 0 FROM n;"
                       "INSERT INTO group_members (group_id, user_id, role, joined_seq) "
                       "SELECT id, " + v + ", 'member', 0 FROM chat_groups WHERE id LIKE 'g%';"
                       "INSERT INTO group_members (group_id, user_id, role, joined_seq) "
                       "SELECT id, " + m + ", 'owner', 0 FROM chat_groups WHERE id LIKE 'g%';"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17000) "
                       "INSERT INTO shares (id, owner_id, device_id, name, description, created_unix) "
                       "SELECT 's' || i, " + m + ", '" + mdev + "', printf('a%05d', i), hex(zeroblob(2048)), 0 FROM n;"
                       "INSERT INTO grants (share_id, grantee_type, grantee_id, perm, added_seq) "
                       "SELECT id, 'public', '', 'ro', 0 FROM shares WHERE owner_id = " + m + ";"),
            "");
  ASSERT_TRUE(srv->Restart().ok());
  Reconnect(victim);
  v1::ListGroupsResponse groups;
  grpc::Status st = victim.social->ListGroups(victim.Ctx().get(), {}, &groups);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Of the victim's 270 groups, 200 are listed under the default caps.
  EXPECT_EQ(groups.groups_size(), 200);
  v1::ListAccessibleSharesResponse shares;
  st = victim.share->ListAccessibleShares(victim.Ctx().get(), {}, &shares);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Mallory's 17,000 shares plus honest's one make 17,001.
  EXPECT_EQ(shares.shares_size(), 17001);
  EXPECT_TRUE(std::any_of(shares.shares().begin(), shares.shares().end(),
                          [&](const v1::AccessibleShare& s) { return s.share_id() == hid; }));
  std::printf("ListGroups answer %zu bytes, ListAccessibleShares answer %zu bytes\n", groups.ByteSizeLong(),
              shares.ByteSizeLong());
  // size_t{20} << 20 is 20 MiB and size_t{32} << 20 is 32 MiB: the answers must stay under these
  // sizes.
  EXPECT_LT(groups.ByteSizeLong(), size_t{20} << 20);
  EXPECT_LT(shares.ByteSizeLong(), size_t{32} << 20);
}

class RowRateTest : public ServerTest {
 protected:
  // The argument list is replaced, not added to, so this is the only cap given.
  RowRateTest() { options.args = {"--cap", "rows-per-10min=3"}; }
};

TEST_F(RowRateTest, NewRowsOfOneKindHaveARatePerAccount) {
  User u = NewUser("maker"), other = NewUser("other");
  const std::string dev = Device(u, 'u');
  v1::CreateShareRequest cs;
  cs.set_owner_device_id(dev);
  v1::ShareRecord rec;
  v1::Empty e;
  // Each share is deleted right after it is made, so the count of owned shares stays at zero and
  // only the rate of creation is counted.
  for (int i = 0; i < 3; i++) {
    cs.set_name("s" + std::to_string(i));
    ASSERT_TRUE(u.share->CreateShare(u.Ctx().get(), cs, &rec).ok()) << i;
    v1::DeleteShareRequest del;
    del.set_share_id(rec.share_id());
    ASSERT_TRUE(u.share->DeleteShare(u.Ctx().get(), del, &e).ok());
  }
  cs.set_name("s3");
  // The fourth creation within ten minutes goes over rows-per-10min=3.
  ExpectExhausted(u.share->CreateShare(u.Ctx().get(), cs, &rec),
                  "too many new shares from this account in ten minutes; try again later");
  // Another kind, and another account, have rates of their own.
  v1::CreateGroupRequest cg;
  cg.set_name("g");
  v1::Group g;
  EXPECT_TRUE(u.social->CreateGroup(u.Ctx().get(), cg, &g).ok());
  cs.set_owner_device_id(Device(other, 'o'));
  // The other account's first share succeeds, so the rate is kept per account.
  EXPECT_TRUE(other.share->CreateShare(other.Ctx().get(), cs, &rec).ok());
}

}  // namespace
}  // namespace kelpa::testing
