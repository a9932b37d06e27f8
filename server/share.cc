/*
 * Serves the share calls: owners bind a named share to one of their own devices, grant it to
 * everyone, friends, labels or groups, list and revoke it, and announce the device's addresses.
 * Other users list what they can reach and ask for access tickets, which the share's owner later
 * checks. Every handler gets the caller's user id from RunAuthed (RunAuthedTurn for the two list
 * calls) and does its checks and changes inside one store Read or Write call. Tickets keep only
 * the SHA-256 of a random token. ValidateAccess looks a ticket up by that hash and recomputes its
 * permission from the grants as they stand.
 */
#include "server/share.h"

#include <algorithm>
#include <tuple>

#include "server/answer.h"
#include "server/check.h"
#include "server/graph.h"
#include "server/random.h"

namespace kelpa::server {

namespace {

// Seconds a ticket stays valid: RequestAccess stores expires_unix as NowUnix() plus this, so a
// ticket made at 1000 is accepted until 1600.
constexpr int64_t kTicketLifetime = 600;
// Upper bound on the addresses one AnnounceEndpoint call may store; each address must also be 1 to
// 256 bytes.
constexpr int kMaxAddrs = 64;
// One message for unknown, expired, not-yours and revoked tokens, so a caller cannot tell these
// cases apart.
const char kBadToken[] = "access token is not valid";

// Only these four exact lowercase names pass. RevokeGrant also uses this check, so a misspelt type
// is refused as invalid rather than deleting nothing.
Status CheckGranteeType(const std::string& t) {
  if (t == "public" || t == "friend" || t == "label" || t == "group") return Status::Ok();
  return Invalid("grantee_type must be \"public\", \"friend\", \"label\" or \"group\"");
}

// "public" reaches all friends; it names nobody.
std::string GranteeId(const std::string& type, const std::string& id) { return type == "public" ? "" : id; }

// A missing share and another user's share both give NotFound, so share ids owned by others are
// not revealed.
Status OwnShare(Conn& c, const std::string& share_id, const std::string& uid) {
  auto own = c.Exists("SELECT 1 FROM shares WHERE id = ? AND owner_id = ?", {share_id, uid});
  if (!own.ok()) return own.status();
  return *own ? Status::Ok() : NotFound("share not found");
}

// DeviceOwner yields an optional owner; an unknown device and another user's device both give the
// same NotFound.
Status OwnDevice(Conn& c, const std::string& device_id, const std::string& uid) {
  auto owner = DeviceOwner(c, device_id);
  if (!owner.ok()) return owner.status();
  return owner->has_value() && **owner == uid ? Status::Ok() : NotFound("device not found");
}

}  // namespace

// Name, description and the per-user row rate are checked before the transaction opens. Device
// ownership, the share cap and the insert then run in one Write.
grpc::ServerUnaryReactor* ShareService::CreateShare(grpc::CallbackServerContext* ctx,
                                                    const v1::CreateShareRequest* req, v1::ShareRecord* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (Status s = CheckShareName(req->name()); !s.ok()) return s;
    if (Status s = CheckText("description", req->description()); !s.ok()) return s;
    if (Status s = env_.rows->Take(uid, "shares"); !s.ok()) return s;
    std::string id = NewId();
    Status s = env_.store.Write([&](Conn& c) -> Status {
      if (Status e = OwnDevice(c, req->owner_device_id(), uid); !e.ok()) return e;
      // The caller's share count is compared with caps.shares in the same transaction as the
      // insert that would add one more.
      auto full = Full(c, env_.caps.shares, "SELECT count(*) FROM shares WHERE owner_id = ?", {uid});
      if (!full.ok()) return full.status();
      if (*full) return AtCap(env_.caps.shares, "shares", "delete one first");
      Status e = c.Exec(
          "INSERT INTO shares (id, owner_id, device_id, name, description, created_unix) VALUES (?, ?, ?, ?, ?, ?)",
          {id, uid, req->owner_device_id(), req->name(), req->description(), NowUnix()});
      // Only the insert's kAlreadyExists gets a message about the name; any other failure is
      // passed on unchanged.
      if (e.code() == Code::kAlreadyExists) return Status(Code::kAlreadyExists, "a share with this name exists");
      return e;
    });
    if (!s.ok()) return s;
    // The reply is filled only after the write succeeded, from the request and the new id.
    resp->set_share_id(id);
    resp->set_name(req->name());
    resp->set_owner_user_id(uid);
    resp->set_owner_device_id(req->owner_device_id());
    resp->set_description(req->description());
    return Status::Ok();
  });
}

grpc::ServerUnaryReactor* ShareService::DeleteShare(grpc::CallbackServerContext* ctx,
                                                    const v1::DeleteShareRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    return env_.store.Write([&](Conn& c) -> Status {
      if (Status s = OwnShare(c, req->share_id(), uid); !s.ok()) return s;
      return c.Exec("DELETE FROM shares WHERE id = ?", {req->share_id()});
    });
  });
}

// Works in two passes: first up to caps.shares shares, oldest first and then by name; then, for
// each share already in the reply, up to caps.grants grants in the order they were first added.
grpc::ServerUnaryReactor* ShareService::ListMyShares(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                     v1::ListSharesRecordResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    return env_.store.Read([&](Conn& c) -> Status {
      Status s = c.Each(
          "SELECT id, name, device_id, description FROM shares WHERE owner_id = ? ORDER BY created_unix, name LIMIT ?",
          {uid, env_.caps.shares},
          [&](const Row& r) {
            v1::ShareRecord* sh = resp->add_shares();
            sh->set_share_id(r.Text(0));
            sh->set_name(r.Text(1));
            sh->set_owner_user_id(uid);
            sh->set_owner_device_id(r.Text(2));
            sh->set_description(r.Text(3));
            return Status::Ok();
          });
      if (!s.ok()) return s;
      // Loops over the reply's own records, so add_grants fills each share in place.
      for (v1::ShareRecord& sh : *resp->mutable_shares()) {
        s = c.Each("SELECT grantee_type, grantee_id, perm FROM grants WHERE share_id = ? ORDER BY added_seq LIMIT ?",
                   {sh.share_id(), env_.caps.grants}, [&](const Row& r) {
                     v1::GrantRecord* g = sh.add_grants();
                     g->set_grantee_type(r.Text(0));
                     g->set_grantee_id(r.Text(1));
                     g->set_perm(r.Text(2));
                     return Status::Ok();
                   });
        if (!s.ok()) return s;
      }
      return Status::Ok();
    });
  });
}

// A "public" grant is stored with an empty grantee id. A friend must be a friend of the caller, a
// label must be one the caller owns, and the caller must be a member of a group. Re-granting an
// existing (share, type, id) only changes perm. The cap and the row rate apply only to new grants.
// With caps.grants at 100 and 100 grants present, switching an existing friend from "ro" to "rw"
// succeeds, but a new friend is refused.
grpc::ServerUnaryReactor* ShareService::GrantShare(grpc::CallbackServerContext* ctx,
                                                   const v1::GrantShareRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    const v1::GrantRecord& g = req->grant();
    if (Status s = CheckGranteeType(g.grantee_type()); !s.ok()) return s;
    if (ParsePerm(g.perm()) == kPermNone) return Invalid("perm must be \"ro\" or \"rw\"");
    std::string grantee = GranteeId(g.grantee_type(), g.grantee_id());
    return env_.store.Write([&](Conn& c) -> Status {
      if (Status s = OwnShare(c, req->share_id(), uid); !s.ok()) return s;
      // Starts true so that "public", which needs no lookup, passes through to the insert.
      Result<bool> ok = true;
      Status refusal;
      if (g.grantee_type() == "friend") {
        ok = AreFriends(c, uid, grantee);
        refusal = Denied("shares can be granted only to friends");
      } else if (g.grantee_type() == "label") {
        ok = c.Exists("SELECT 1 FROM labels WHERE id = ? AND owner_id = ?", {grantee, uid});
        refusal = NotFound("label not found");
      } else if (g.grantee_type() == "group") {
        ok = c.Exists("SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?", {grantee, uid});
        refusal = NotFound("group not found");
      }
      if (!ok.ok()) return ok.status();
      if (!*ok) return refusal;
      auto again = c.Exists("SELECT 1 FROM grants WHERE share_id = ? AND grantee_type = ? AND grantee_id = ?",
                            {req->share_id(), g.grantee_type(), grantee});
      if (!again.ok()) return again.status();
      if (!*again) {
        auto full = Full(c, env_.caps.grants, "SELECT count(*) FROM grants WHERE share_id = ?", {req->share_id()});
        if (!full.ok()) return full.status();
        if (*full) {
          return Status(Code::kResourceExhausted, "a share has at most " + std::to_string(env_.caps.grants) +
                                                      " grants; grant a label or a group instead");
        }
        if (Status s = env_.rows->Take(uid, "grants"); !s.ok()) return s;
      }
      // A new grant takes this order value. On conflict only perm is updated, so a re-granted
      // entry keeps its original added_seq and its place in ListMyShares.
      auto order = NextOrder(c);
      if (!order.ok()) return order.status();
      return c.Exec(
          "INSERT INTO grants (share_id, grantee_type, grantee_id, perm, added_seq) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT (share_id, grantee_type, grantee_id) DO UPDATE SET perm = excluded.perm",
          {req->share_id(), g.grantee_type(), grantee, g.perm(), *order});
    });
  });
}

// Only ownership of the share is checked; the delete does not test that a matching grant existed.
grpc::ServerUnaryReactor* ShareService::RevokeGrant(grpc::CallbackServerContext* ctx,
                                                    const v1::RevokeGrantRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    if (Status s = CheckGranteeType(req->grantee_type()); !s.ok()) return s;
    return env_.store.Write([&](Conn& c) -> Status {
      if (Status s = OwnShare(c, req->share_id(), uid); !s.ok()) return s;
      return c.Exec("DELETE FROM grants WHERE share_id = ? AND grantee_type = ? AND grantee_id = ?",
                    {req->share_id(), req->grantee_type(), GranteeId(req->grantee_type(), req->grantee_id())});
    });
  });
}

// A user can reach one share through several grants; GROUP BY s.id keeps one row per share, and
// MAX picks the best permission, 2 for "rw" and 1 for "ro". Someone reached by a label with "ro"
// and as a friend with "rw" gets 2. With listed_shares at 3, owner A with five shares and B with
// one, turn 1 gives A's first and B's, and turn 2 gives A's second, so three rows are returned.
grpc::ServerUnaryReactor* ShareService::ListAccessibleShares(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                             v1::ListAccessibleSharesResponse* resp) {
  return RunAuthedTurn(ctx, env_, resp, [this, resp](const std::string& uid) -> Status {
    // However many shares others made, every owner keeps room: shares are
    // taken in turns (each owner's first by name, then each one's second,
    // ...) up to the cap, and descriptions in the same turns while they fit
    // their budget (later ones are sent empty). The answer is in owner and
    // name order.
    ByteBudget descriptions(env_.caps.list_description_bytes);
    // Descriptions take from the budget in the query's turn order, before the sort. An owner's
    // first share therefore gets its description before another owner's third.
    Status s = env_.store.Read([&](Conn& c) {
      return c.Each(
          "SELECT id, name, owner_id, device_id, perm, description, username FROM ("
          "SELECT s.id, s.name, s.owner_id, s.device_id, "
          "MAX(CASE a.perm WHEN 'rw' THEN 2 WHEN 'ro' THEN 1 ELSE 0 END) AS perm, s.description, u.username, "
          "row_number() OVER (PARTITION BY s.owner_id ORDER BY s.name) AS turn "
          "FROM share_access a JOIN shares s ON s.id = a.share_id JOIN users u ON u.id = s.owner_id "
          "WHERE a.user_id = ? GROUP BY s.id) ORDER BY turn, username, name LIMIT ?",
          {uid, env_.caps.listed_shares}, [&](const Row& r) {
            v1::AccessibleShare* a = resp->add_shares();
            a->set_share_id(r.Text(0));
            a->set_name(r.Text(1));
            a->set_owner_user_id(r.Text(2));
            a->set_owner_device_id(r.Text(3));
            a->set_perm(PermText(static_cast<int>(r.Int(4))));
            a->set_description(descriptions.Take(r.Text(5)));
            a->set_owner_username(r.Text(6));
            return Status::Ok();
          });
    });
    if (!s.ok()) return s;
    auto& list = *resp->mutable_shares();
    // Reorders only what the fair LIMIT already chose, by owner username and then share name.
    std::sort(list.begin(), list.end(), [](const v1::AccessibleShare& x, const v1::AccessibleShare& y) {
      return std::tie(x.owner_username(), x.name()) < std::tie(y.owner_username(), y.name());
    });
    // Presence is read after the store transaction and keyed by the owner's device, not the
    // owner's account.
    for (v1::AccessibleShare& a : *resp->mutable_shares()) a.set_owner_online(env_.presence.Has(a.owner_device_id()));
    return Status::Ok();
  });
}

// Replaces the device's whole address list; an empty request clears it. The position column keeps
// the announced order, which RequestAccess returns.
grpc::ServerUnaryReactor* ShareService::AnnounceEndpoint(grpc::CallbackServerContext* ctx,
                                                         const v1::AnnounceEndpointRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    if (req->addrs_size() > kMaxAddrs) return Invalid("at most " + std::to_string(kMaxAddrs) + " addresses may be announced");
    for (const std::string& a : req->addrs()) {
      if (a.empty() || a.size() > 256) return Invalid("invalid address");
    }
    return env_.store.Write([&](Conn& c) -> Status {
      if (Status s = OwnDevice(c, req->device_id(), uid); !s.ok()) return s;
      if (Status s = c.Exec("DELETE FROM device_addrs WHERE device_id = ?", {req->device_id()}); !s.ok()) return s;
      for (int i = 0; i < req->addrs_size(); i++) {
        Status s = c.Exec("INSERT INTO device_addrs (device_id, position, addr) VALUES (?, ?, ?)",
                          {req->device_id(), i, req->addrs(i)});
        if (!s.ok()) return s;
      }
      return Status::Ok();
    });
  });
}

// Checks, in order, that the caller owns the consumer device, that the share exists, and that the
// caller has some permission on it. Only then is a ticket stored. The plain token goes back to the
// caller; the table keeps its SHA-256.
grpc::ServerUnaryReactor* ShareService::RequestAccess(grpc::CallbackServerContext* ctx,
                                                      const v1::RequestAccessRequest* req, v1::AccessTicket* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (Status s = env_.rows->Take(uid, "access tickets"); !s.ok()) return s;
    std::string token = NewToken();
    int64_t now = NowUnix();
    Status s = env_.store.Write([&](Conn& c) -> Status {
      if (Status e = OwnDevice(c, req->consumer_device_id(), uid); !e.ok()) return e;
      std::string owner_device;
      Status e = c.Each("SELECT s.device_id, d.pubkey FROM shares s JOIN devices d ON d.id = s.device_id WHERE s.id = ?",
                        {req->share_id()}, [&](const Row& r) {
                          owner_device = r.Text(0);
                          resp->set_owner_pubkey(r.Blob(1));
                          return Status::Ok();
                        });
      if (!e.ok()) return e;
      // Stays empty when no row matched, either because the share is unknown or because its device
      // row is missing from the join.
      if (owner_device.empty()) return NotFound("share not found");
      auto perm = BestPerm(c, req->share_id(), uid);
      if (!perm.ok()) return perm.status();
      if (*perm == kPermNone) return Denied("no access to this share");
      // Expired tickets are purged here. The strict < keeps a ticket whose expiry equals now,
      // matching the >= in ValidateAccess.
      if (e = c.Exec("DELETE FROM tickets WHERE expires_unix < ?", {now}); !e.ok()) return e;
      e = c.Exec(
          "INSERT INTO tickets (token_hash, share_id, consumer_id, consumer_device_id, expires_unix) "
          "VALUES (?, ?, ?, ?, ?)",
          {Arg::Blob(Sha256(token)), req->share_id(), uid, req->consumer_device_id(), now + kTicketLifetime});
      if (!e.ok()) return e;
      resp->set_token(token);
      resp->set_perm(PermText(*perm));
      resp->set_owner_device_id(owner_device);
      // An offline owner can be reached by no address.
      if (!env_.presence.Has(owner_device)) return Status::Ok();
      // Addresses come back in the order AnnounceEndpoint stored them.
      return c.Each("SELECT addr FROM device_addrs WHERE device_id = ? ORDER BY position", {owner_device},
                    [&](const Row& r) {
                      resp->add_owner_addrs(r.Text(0));
                      return Status::Ok();
                    });
    });
    // The pubkey, token and other fields may already be set when a later step fails; clearing them
    // keeps a failed reply empty.
    if (!s.ok()) resp->Clear();
    return s;
  });
}

// The caller is expected to be the share's owner, checking a token that a consumer presented. The
// lookup is by token hash and skips expired tickets.
grpc::ServerUnaryReactor* ShareService::ValidateAccess(grpc::CallbackServerContext* ctx,
                                                       const v1::ValidateAccessRequest* req, v1::AccessGrant* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    return env_.store.Read([&](Conn& c) -> Status {
      std::string owner;
      Status s = c.Each(
          "SELECT t.share_id, t.consumer_id, d.pubkey, s.owner_id FROM tickets t JOIN shares s ON s.id = t.share_id "
          "JOIN devices d ON d.id = t.consumer_device_id WHERE t.token_hash = ? AND t.expires_unix >= ?",
          {Arg::Blob(Sha256(req->token())), NowUnix()}, [&](const Row& r) {
            resp->set_share_id(r.Text(0));
            resp->set_consumer_user_id(r.Text(1));
            resp->set_consumer_pubkey(r.Blob(2));
            owner = r.Text(3);
            return Status::Ok();
          });
      if (!s.ok()) return s;
      // Only the share's owner learns anything about a token.
      if (owner.empty() || owner != uid) {
        resp->Clear();
        return Denied(kBadToken);
      }
      // The grant as it stands now: a revoked grant ends the ticket too.
      auto perm = BestPerm(c, resp->share_id(), resp->consumer_user_id());
      if (!perm.ok()) return perm.status();
      if (*perm == kPermNone) {
        resp->Clear();
        return Denied(kBadToken);
      }
      // The permission is the one held now, which can differ from the ticket's: a grant raised
      // from "ro" to "rw" after issue reports "rw".
      resp->set_perm(PermText(*perm));
      return Status::Ok();
    });
  });
}

}  // namespace kelpa::server
