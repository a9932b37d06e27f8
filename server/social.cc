/*
 * Serves user search, friend requests and friendships, per-user labels of friends, and chat groups
 * with owner, admin and member roles. Each handler receives the authenticated caller's id from
 * RunAuthed or RunAuthedTurn, checks its input first, then does every lookup and change inside one
 * store.Read or store.Write callback, so checks and changes share a connection. Counts are held
 * under env_.caps through Full and AtCap, and some new rows are also charged to env_.rows. Order
 * within lists comes from NextOrder sequence numbers rather than clocks. List responses share
 * ByteBudgets that bound the total bytes of avatars and descriptions.
 */
#include "server/social.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "server/answer.h"
#include "server/check.h"
#include "server/graph.h"
#include "server/random.h"

namespace kelpa::server {

namespace {

// The column order must match the offsets ReadUser reads, col through col + 4.
const char kUserColumns[] = "u.id, u.username, u.display_name, u.avatar, u.description";

// Reads five columns starting at col; callers that select other columns first pass their count, as
// ListFriendRequests passes 2.
void ReadUser(const Row& r, int col, v1::UserSummary* u) {
  u->set_user_id(r.Text(col));
  u->set_username(r.Text(col + 1));
  u->set_display_name(r.Text(col + 2));
  u->set_avatar(r.Blob(col + 3));
  u->set_description(r.Text(col + 4));
}

// As ReadUser, for lists whose avatars and descriptions have budgets.
void ReadUser(const Row& r, int col, v1::UserSummary* u, ByteBudget& avatars, ByteBudget& descriptions) {
  // Replaces the avatar and description with what the list's shared budgets give back from Take,
  // so later entries in one list draw on what earlier ones left.
  ReadUser(r, col, u);
  u->set_avatar(avatars.Take(std::move(*u->mutable_avatar())));
  u->set_description(descriptions.Take(std::move(*u->mutable_description())));
}

// The group with its first max_members members.
Status LoadGroup(Conn& c, const std::string& group_id, int max_members, ByteBudget& avatars, v1::Group* g) {
  // found tells a missing group apart from one that exists. Members come in join order, up to
  // max_members, and their avatars are charged to the caller's budget, which ListGroups shares
  // across all groups.
  bool found = false;
  Status s = c.Each("SELECT id, name, owner_id FROM chat_groups WHERE id = ?", {group_id}, [&](const Row& r) {
    found = true;
    g->set_group_id(r.Text(0));
    g->set_name(r.Text(1));
    g->set_owner_id(r.Text(2));
    return Status::Ok();
  });
  if (!s.ok()) return s;
  if (!found) return NotFound("group not found");
  return c.Each(
      "SELECT m.user_id, m.role, u.display_name, u.avatar FROM group_members m JOIN users u ON u.id = m.user_id "
      "WHERE m.group_id = ? ORDER BY m.joined_seq LIMIT ?",
      {group_id, max_members}, [&](const Row& r) {
        v1::GroupMember* m = g->add_members();
        m->set_user_id(r.Text(0));
        m->set_role(r.Text(1));
        m->set_display_name(r.Text(2));
        m->set_avatar(avatars.Take(r.Blob(3)));
        return Status::Ok();
      });
}

// INSERT OR IGNORE leaves an existing membership with its role and joined_seq and still returns
// OK. The sequence number is taken either way.
Status AddMember(Conn& c, const std::string& group_id, const std::string& user_id, const char* role) {
  auto order = NextOrder(c);
  if (!order.ok()) return order.status();
  return c.Exec("INSERT OR IGNORE INTO group_members (group_id, user_id, role, joined_seq) VALUES (?, ?, ?, ?)",
                {group_id, user_id, role, *order});
}

// Friendship is stored in both directions so each user's list is a single-column lookup. Rows that
// already exist keep their since_unix. Pending requests either way are cleared; ?1 and ?2 let a
// and b be bound once.
Status MakeFriends(Conn& c, const std::string& a, const std::string& b) {
  int64_t now = NowUnix();
  if (Status s = c.Exec("INSERT OR IGNORE INTO friends (user_id, friend_id, since_unix) VALUES (?, ?, ?), (?, ?, ?)",
                        {a, b, now, b, a, now});
      !s.ok()) {
    return s;
  }
  return c.Exec("DELETE FROM friend_requests WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = ?1)",
                {a, b});
}

// Users that one search reads at most.
constexpr int kSearchCandidates = 1000;
// Users whose names a text too short for the index is looked for in whole.
constexpr int kRecentScan = 20000;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For example, "é" is bytes
// 0xC3 0xA9 and counts as 1, and "abc" counts as 3.
size_t CharCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

// Folds only ASCII A to Z and leaves every other byte alone, matching SQLite's built-in lower(),
// which the prefix ranges compare against.
std::string AsciiLower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again. For example, a"b with " becoming "" gives a""b.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Ranks of group roles: who may remove whom, and who runs the group.
int Rank(const std::string& role) { return role == "owner" ? 2 : role == "admin" ? 1 : 0; }

const char kOnlyAdminsAdd[] = "only the group owner or an admin can add members";

// Whether the user may be put into one more group.
Status RoomInGroups(Conn& c, const Caps& caps, const std::string& user_id, bool self) {
  auto full = Full(c, caps.groups_joined, "SELECT count(*) FROM group_members WHERE user_id = ?", {user_id});
  if (!full.ok()) return full.status();
  if (!*full) return Status::Ok();
  if (self) return AtCap(caps.groups_joined, "groups", "leave one first");
  return Status(Code::kResourceExhausted,
                "this user is in " + std::to_string(caps.groups_joined) + " groups already and cannot be put in more");
}

Status GroupFull(const Caps& caps) {
  return Status(Code::kResourceExhausted, "a group has at most " + std::to_string(caps.group_members) + " members");
}

}  // namespace

grpc::ServerUnaryReactor* SocialService::SearchUser(grpc::CallbackServerContext* ctx,
                                                    const v1::SearchUserRequest* req, v1::SearchUserResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, req, resp](const std::string& uid) -> Status {
    // An empty query returns an empty list without touching the store.
    if (req->query().empty()) return Status::Ok();
    // The length is checked in bytes against kMaxName.
    if (req->query().size() > kMaxName) return Invalid("search text is too long");
    // The index names at most kSearchCandidates users (and the exact user
    // name), and only those are read and sorted, however common the text.
    // A text of three characters or more is found anywhere in a name;
    // shorter ones at the beginning of any name, and anywhere in the names
    // of the kRecentScan newest users.
    static const std::string where =
        " AND u.id <> ?1 AND (u.username = ?2 OR instr(lower(u.username), lower(?2)) > 0 "
        "OR instr(lower(u.display_name), lower(?2)) > 0) ORDER BY u.username = ?2 DESC, u.username LIMIT 50";
    // ?1 is the caller, ?2 the raw query and ?3 the key. The trigram path takes up to
    // kSearchCandidates rowids from the users_search full-text MATCH, plus an exact username. The
    // shared filter then drops the caller, keeps case-insensitive substring matches of username or
    // display name, puts an exact username first, orders by username, and returns at most 50.
    static const std::string by_trigram =
        std::string("SELECT ") + kUserColumns + " FROM users u WHERE (u.username = ?2 OR u.rowid IN (SELECT rowid "
        "FROM users_search WHERE users_search MATCH ?3 LIMIT " + std::to_string(kSearchCandidates) + "))" + where;
    // The range from the key up to the key followed by x'ff' holds exactly the names that start
    // with the key, because UTF-8 never contains byte 0xFF. For key "ab", "abz" is inside and "ac"
    // is not. Each prefix branch takes up to 500 rowids, and the scan of the newest kRecentScan
    // rows adds up to kSearchCandidates more.
    static const std::string by_prefix =
        std::string("SELECT ") + kUserColumns + " FROM users u WHERE (u.username = ?2 OR u.rowid IN (SELECT rowid "
        "FROM (SELECT rowid FROM users WHERE lower(username) >= ?3 AND lower(username) < ?3 || x'ff' LIMIT " +
        std::to_string(kSearchCandidates / 2) + ") UNION SELECT rowid FROM (SELECT rowid FROM users WHERE "
        "lower(display_name) >= ?3 AND lower(display_name) < ?3 || x'ff' LIMIT " +
        std::to_string(kSearchCandidates / 2) + ") UNION SELECT rowid FROM (SELECT rowid FROM (SELECT rowid, username, "
        "display_name FROM users ORDER BY rowid DESC LIMIT " + std::to_string(kRecentScan) + ") r WHERE "
        "instr(lower(r.username), lower(?2)) > 0 OR instr(lower(r.display_name), lower(?2)) > 0 LIMIT " +
        std::to_string(kSearchCandidates) + ")))" + where;
    const std::string& q = req->query();
    // Counting characters rather than bytes means two CJK characters, six bytes, still take the
    // prefix path.
    bool trigrams = CharCount(q) >= 3;
    // For MATCH the query is wrapped as one quoted phrase with inner quotes doubled, so its text
    // is matched literally. For example, ab"c becomes "ab""c". The prefix path uses the
    // ASCII-lowered text instead.
    std::string key = trigrams ? "\"" + ReplaceAll(q, "\"", "\"\"") + "\"" : AsciiLower(q);
    return env_.store.Read([&](Conn& c) {
      return c.Each((trigrams ? by_trigram : by_prefix).c_str(), {uid, q, key}, [&](const Row& r) {
        // Search results use ReadUser without budgets, so avatars and descriptions come back whole
        // for up to 50 users.
        ReadUser(r, 0, resp->add_users());
        return Status::Ok();
      });
    });
  }, &searches_);
}

grpc::ServerUnaryReactor* SocialService::SendFriendRequest(grpc::CallbackServerContext* ctx,
                                                           const v1::SendFriendRequestRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    const std::string& target = req->target_user_id();
    if (target == uid) return Invalid("you cannot send a friend request to yourself");
    if (Status s = CheckText("message", req->message()); !s.ok()) return s;
    return env_.store.Write([&](Conn& c) -> Status {
      auto exists = UserExists(c, target);
      if (!exists.ok()) return exists.status();
      if (!*exists) return NotFound("user not found");
      auto friends = AreFriends(c, uid, target);
      if (!friends.ok()) return friends.status();
      // Friendship is checked before requests, so friends never get a new request row.
      if (*friends) return Status(Code::kAlreadyExists, "already friends");
      // Two people who asked each other are friends.
      auto asked = c.Exists("SELECT 1 FROM friend_requests WHERE from_id = ? AND to_id = ?", {target, uid});
      if (!asked.ok()) return asked.status();
      // MakeFriends also deletes the target's pending request, so none is left over.
      if (*asked) return MakeFriends(c, uid, target);
      auto again = c.Exists("SELECT 1 FROM friend_requests WHERE from_id = ? AND to_id = ?", {uid, target});
      if (!again.ok()) return again.status();
      // Repeating a request to the same target only refreshes its message and time; only a new
      // pair is counted against the pending cap and charged to env_.rows.
      if (!*again) {
        auto full = Full(c, env_.caps.friend_requests, "SELECT count(*) FROM friend_requests WHERE from_id = ?", {uid});
        if (!full.ok()) return full.status();
        if (*full) {
          return AtCap(env_.caps.friend_requests, "friend requests waiting for an answer", "wait for answers first");
        }
        if (Status s = env_.rows->Take(uid, "friend requests"); !s.ok()) return s;
      }
      return c.Exec(
          "INSERT INTO friend_requests (from_id, to_id, message, created_unix) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (from_id, to_id) DO UPDATE SET message = excluded.message, created_unix = excluded.created_unix",
          {uid, target, req->message(), NowUnix()});
    });
  });
}

grpc::ServerUnaryReactor* SocialService::RespondFriendRequest(grpc::CallbackServerContext* ctx,
                                                              const v1::RespondFriendRequestRequest* req,
                                                              v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    return env_.store.Write([&](Conn& c) -> Status {
      // The to_id = caller filter means only the addressee can answer. Deleting first and then
      // checking Changes both consumes the request and tells whether it existed.
      if (Status s = c.Exec("DELETE FROM friend_requests WHERE from_id = ? AND to_id = ?",
                            {req->requester_user_id(), uid});
          !s.ok()) {
        return s;
      }
      if (c.Changes() == 0) return NotFound("no friend request from this user");
      // Declining is just the deletion.
      return req->accept() ? MakeFriends(c, uid, req->requester_user_id()) : Status::Ok();
    });
  });
}

grpc::ServerUnaryReactor* SocialService::ListFriends(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                     v1::ListFriendsResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    // Friendships are stored both ways, so the f.user_id side gives one row per friend. There is
    // no count limit, only the byte budgets.
    static const std::string sql = std::string("SELECT ") + kUserColumns +
                                   " FROM friends f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ? "
                                   "ORDER BY u.username";
    ByteBudget avatars(env_.caps.list_avatar_bytes), descriptions(env_.caps.list_description_bytes);
    return env_.store.Read([&](Conn& c) {
      return c.Each(sql.c_str(), {uid}, [&](const Row& r) {
        ReadUser(r, 0, resp->add_friends(), avatars, descriptions);
        return Status::Ok();
      });
    });
  });
}

grpc::ServerUnaryReactor* SocialService::ListFriendRequests(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                            v1::ListFriendRequestsResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    // Rows are taken newest first, ties by username descending, up to caps.listed_requests. The
    // budgets are spent in that order, then the list is reversed.
    static const std::string sql = std::string("SELECT r.created_unix, r.message, ") + kUserColumns +
                                   " FROM friend_requests r JOIN users u ON u.id = r.from_id WHERE r.to_id = ? "
                                   "ORDER BY r.created_unix DESC, u.username DESC LIMIT ?";
    // The newest requests, with the first avatars; listed oldest first.
    ByteBudget avatars(env_.caps.list_avatar_bytes), descriptions(env_.caps.list_description_bytes);
    Status s = env_.store.Read([&](Conn& c) {
      return c.Each(sql.c_str(), {uid, env_.caps.listed_requests}, [&](const Row& r) {
        v1::FriendRequest* fr = resp->add_requests();
        fr->set_created_unix(r.Int(0));
        fr->set_message(r.Text(1));
        ReadUser(r, 2, fr->mutable_from(), avatars, descriptions);
        return Status::Ok();
      });
    });
    std::reverse(resp->mutable_requests()->begin(), resp->mutable_requests()->end());
    return s;
  });
}

grpc::ServerUnaryReactor* SocialService::CreateLabel(grpc::CallbackServerContext* ctx,
                                                     const v1::CreateLabelRequest* req, v1::Label* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (Status s = CheckName("label name", req->name(), false); !s.ok()) return s;
    // The id is made before the transaction and returned only if the insert succeeds.
    std::string id = NewId();
    Status s = env_.store.Write([&](Conn& c) -> Status {
      auto full = Full(c, env_.caps.labels, "SELECT count(*) FROM labels WHERE owner_id = ?", {uid});
      if (!full.ok()) return full.status();
      if (*full) return AtCap(env_.caps.labels, "labels", "no more can be made");
      auto order = NextOrder(c);
      if (!order.ok()) return order.status();
      Status ins = c.Exec("INSERT INTO labels (id, owner_id, name, created_seq) VALUES (?, ?, ?, ?)",
                          {id, uid, req->name(), *order});
      // The store reports a uniqueness conflict as kAlreadyExists; here it is reworded for label
      // names.
      if (ins.code() == Code::kAlreadyExists) return Status(Code::kAlreadyExists, "a label with this name exists");
      return ins;
    });
    if (!s.ok()) return s;
    resp->set_label_id(id);
    resp->set_name(req->name());
    return Status::Ok();
  });
}

grpc::ServerUnaryReactor* SocialService::ListLabels(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                    v1::ListLabelsResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    return env_.store.Read([&](Conn& c) -> Status {
      // Labels are listed in creation order, limited to caps.labels. Each label then gets its own
      // query for member ids in the order they were added.
      Status s = c.Each("SELECT id, name FROM labels WHERE owner_id = ? ORDER BY created_seq LIMIT ?",
                        {uid, env_.caps.labels},
                        [&](const Row& r) {
                          v1::Label* l = resp->add_labels();
                          l->set_label_id(r.Text(0));
                          l->set_name(r.Text(1));
                          return Status::Ok();
                        });
      if (!s.ok()) return s;
      for (v1::Label& l : *resp->mutable_labels()) {
        s = c.Each("SELECT user_id FROM label_members WHERE label_id = ? ORDER BY added_seq", {l.label_id()},
                   [&](const Row& r) {
                     l.add_member_ids(r.Text(0));
                     return Status::Ok();
                   });
        if (!s.ok()) return s;
      }
      return Status::Ok();
    });
  });
}

grpc::ServerUnaryReactor* SocialService::AssignLabel(grpc::CallbackServerContext* ctx,
                                                     const v1::AssignLabelRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    return env_.store.Write([&](Conn& c) -> Status {
      auto mine = c.Exists("SELECT 1 FROM labels WHERE id = ? AND owner_id = ?", {req->label_id(), uid});
      if (!mine.ok()) return mine.status();
      if (!*mine) return NotFound("label not found");
      // Removal needs no friendship and succeeds even when the user was not in the label.
      if (req->remove()) {
        return c.Exec("DELETE FROM label_members WHERE label_id = ? AND user_id = ?",
                      {req->label_id(), req->friend_user_id()});
      }
      auto friends = AreFriends(c, uid, req->friend_user_id());
      if (!friends.ok()) return friends.status();
      if (!*friends) return Denied("only friends can be put in a label");
      auto order = NextOrder(c);
      if (!order.ok()) return order.status();
      // Adding someone already in the label keeps their original added_seq.
      return c.Exec("INSERT OR IGNORE INTO label_members (label_id, user_id, added_seq) VALUES (?, ?, ?)",
                    {req->label_id(), req->friend_user_id(), *order});
    });
  });
}

grpc::ServerUnaryReactor* SocialService::CreateGroup(grpc::CallbackServerContext* ctx,
                                                     const v1::CreateGroupRequest* req, v1::Group* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (Status s = CheckName("group name", req->name(), false); !s.ok()) return s;
    // Counts distinct members, the caller included, before any store access; repeats and the
    // caller's own id are not counted again. With a group_members cap of 3, the caller plus two
    // distinct others pass and a third distinct id is refused.
    std::set<std::string> seen{uid};
    for (const std::string& m : req->initial_member_ids()) {
      if (seen.insert(m).second && static_cast<int>(seen.size()) > env_.caps.group_members) return GroupFull(env_.caps);
    }
    // The row charge is made before the write transaction starts.
    if (Status s = env_.rows->Take(uid, "groups"); !s.ok()) return s;
    std::string id = NewId();
    const Caps& caps = env_.caps;
    return env_.store.Write([&](Conn& c) -> Status {
      // Owned groups are counted as membership rows with role 'owner'.
      auto owned = Full(c, caps.groups_owned, "SELECT count(*) FROM group_members WHERE user_id = ? AND role = 'owner'",
                        {uid});
      if (!owned.ok()) return owned.status();
      if (*owned) return AtCap(caps.groups_owned, "groups of its own", "leave one first");
      if (Status s = RoomInGroups(c, caps, uid, true); !s.ok()) return s;
      if (Status s = c.Exec("INSERT INTO chat_groups (id, name, owner_id, created_unix) VALUES (?, ?, ?, ?)",
                            {id, req->name(), uid, NowUnix()});
          !s.ok()) {
        return s;
      }
      if (Status s = AddMember(c, id, uid, "owner"); !s.ok()) return s;
      std::set<std::string> added{uid};
      // Each new initial member must be the caller's friend and have room in groups; the first
      // refusal ends the call with that status.
      for (const std::string& m : req->initial_member_ids()) {
        if (!added.insert(m).second) continue;
        auto friends = AreFriends(c, uid, m);
        if (!friends.ok()) return friends.status();
        if (!*friends) return Denied("only friends can be added to a group");
        if (Status s = RoomInGroups(c, caps, m, false); !s.ok()) return s;
        if (Status s = AddMember(c, id, m, "member"); !s.ok()) return s;
      }
      ByteBudget avatars(caps.list_avatar_bytes);
      // The group is read back as stored, with a fresh avatar budget.
      return LoadGroup(c, id, caps.group_members, avatars, resp);
    });
  });
}

grpc::ServerUnaryReactor* SocialService::ListGroups(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                    v1::ListGroupsResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    return env_.store.Read([&](Conn& c) -> Status {
      // Groups joined before the caps stood may be more: the earliest
      // are listed, and leaving them shows the rest.
      const Caps& caps = env_.caps;
      std::vector<std::string> ids;
      // Group ids are gathered first, then each group is loaded in the same read, all sharing one
      // avatar budget.
      Status s = c.Each("SELECT group_id FROM group_members WHERE user_id = ? ORDER BY joined_seq LIMIT ?",
                        {uid, caps.groups_joined}, [&](const Row& r) {
                          ids.push_back(r.Text(0));
                          return Status::Ok();
                        });
      if (!s.ok()) return s;
      ByteBudget avatars(caps.list_avatar_bytes);
      for (const std::string& id : ids) {
        if (s = LoadGroup(c, id, caps.group_members, avatars, resp->add_groups()); !s.ok()) return s;
      }
      return Status::Ok();
    });
  });
}

grpc::ServerUnaryReactor* SocialService::ManageGroupMember(grpc::CallbackServerContext* ctx,
                                                           const v1::ManageGroupMemberRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    const std::string& gid = req->group_id();
    const std::string& who = req->user_id();
    return env_.store.Write([&](Conn& c) -> Status {
      // A caller outside the group gets "group not found", the same answer as for a group that
      // does not exist.
      auto mine = GroupRole(c, gid, uid);
      if (!mine.ok()) return mine.status();
      if (!mine->has_value()) return NotFound("group not found");
      auto theirs = GroupRole(c, gid, who);
      if (!theirs.ok()) return theirs.status();

      // The request is one of three actions: remove when remove is set, change role when set_role
      // is non-empty, and add otherwise.
      if (req->remove()) {
        if (!theirs->has_value()) return NotFound("not a member of this group");
        // Removing someone else needs a strictly higher rank: the owner can remove admins and
        // members, and an admin can remove only members. For example, admin against admin is 1 <=
        // 1 and is denied. Anyone may remove themselves.
        if (who != uid && Rank(**mine) <= Rank(**theirs)) return Denied("you may not remove this member");
        if (Status s = c.Exec("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", {gid, who}); !s.ok()) {
          return s;
        }
        if (**theirs != "owner") return Status::Ok();
        // An owner who leaves hands the group to the longest-standing admin,
        // who could admit members already; to the longest-standing member
        // only when there is none. The last to leave ends the group.
        auto next = c.Text(
            "SELECT user_id FROM group_members WHERE group_id = ? ORDER BY role = 'admin' DESC, joined_seq LIMIT 1",
            {gid});
        if (!next.ok()) return next.status();
        // No one is left, so the group row itself is deleted.
        if (!next->has_value()) return c.Exec("DELETE FROM chat_groups WHERE id = ?", {gid});
        if (Status s = c.Exec("UPDATE group_members SET role = 'owner' WHERE group_id = ? AND user_id = ?",
                              {gid, **next});
            !s.ok()) {
          return s;
        }
        return c.Exec("UPDATE chat_groups SET owner_id = ? WHERE id = ?", {**next, gid});
      }

      if (!req->set_role().empty()) {
        const std::string& role = req->set_role();
        if (role != "admin" && role != "member") return Invalid("role must be \"admin\" or \"member\"");
        // Roles can only become admin or member, and only the owner changes them, so this path
        // never makes or unmakes an owner.
        if (**mine != "owner") return Denied("only the group owner can change roles");
        if (!theirs->has_value()) return NotFound("not a member of this group");
        if (who == uid) return Invalid("the owner's role cannot be changed");
        return c.Exec("UPDATE group_members SET role = ? WHERE group_id = ? AND user_id = ?", {role, gid, who});
      }

      // Adding someone who is already a member succeeds without any change.
      if (theirs->has_value()) return Status::Ok();
      // Whoever is in a group reaches what is shared with it: only those
      // who run the group admit anyone.
      if (Rank(**mine) < Rank("admin")) return Denied(kOnlyAdminsAdd);
      auto friends = AreFriends(c, uid, who);
      if (!friends.ok()) return friends.status();
      if (!*friends) return Denied("only friends can be added to a group");
      // The group's size is checked before the new member's own room in groups.
      auto full = Full(c, env_.caps.group_members, "SELECT count(*) FROM group_members WHERE group_id = ?", {gid});
      if (!full.ok()) return full.status();
      if (*full) return GroupFull(env_.caps);
      if (Status s = RoomInGroups(c, env_.caps, who, false); !s.ok()) return s;
      return AddMember(c, gid, who, "member");
    });
  });
}

grpc::ServerUnaryReactor* SocialService::RenameGroup(grpc::CallbackServerContext* ctx,
                                                     const v1::RenameGroupRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    if (Status s = CheckName("group name", req->name(), false); !s.ok()) return s;
    return env_.store.Write([&](Conn& c) -> Status {
      auto role = GroupRole(c, req->group_id(), uid);
      if (!role.ok()) return role.status();
      if (!role->has_value()) return NotFound("group not found");
      // The name is what members and those who share with the group know
      // it by.
      if (Rank(**role) < Rank("admin")) return Denied("only the group owner or an admin can rename the group");
      return c.Exec("UPDATE chat_groups SET name = ? WHERE id = ?", {req->name(), req->group_id()});
    });
  });
}

}  // namespace kelpa::server
