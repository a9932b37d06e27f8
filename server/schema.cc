#include "server/schema.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "server/check.h"

namespace kelpa::server {

namespace {

// One schema step: the version it brings the database to and the script that does it. Migrate
// applies, in array order, every step whose version exceeds the stored one.
struct Upgrade {
  // Must rise along kUpgrades. SchemaVersion takes the last entry as the newest, and Migrate skips
  // steps by comparing against the stored version.
  int version;
  // May hold several statements. Migrate puts BEGIN IMMEDIATE in front and runs it as one script,
  // so it must not begin or commit a transaction of its own.
  const char* sql;
  // Row work that SQL alone cannot do, run after sql in the same transaction.
  Status (*fill)(Conn&) = nullptr;
};

// Reads every user's id and name into memory before any update, so the fills' UPDATEs run after
// this SELECT has finished rather than while it steps over users.
Result<std::vector<std::pair<std::string, std::string>>> UserNames(Conn& c) {
  std::vector<std::pair<std::string, std::string>> users;
  Status s = c.Each("SELECT id, username FROM users", {}, [&](const Row& r) {
    users.emplace_back(r.Text(0), r.Text(1));
    return Status::Ok();
  });
  // On a failed read the error is returned and the partial list is dropped.
  if (!s.ok()) return s;
  return users;
}

// Keys every stored user name. Names that now share a key keep their
// accounts; only new names are refused.
Status FillUsernameKeys(Conn& c) {
  // Runs inside the version-4 transaction, so an error on any row stops here and Migrate rolls
  // back every key already written.
  auto users = UserNames(c);
  if (!users.ok()) return users.status();
  for (const auto& [id, name] : *users) {
    // Keys by id, so two accounts whose names give the same key each get it. The username_key
    // index is not unique, so no row fails on a clash.
    Status s = c.Exec("UPDATE users SET username_key = ? WHERE id = ?", {UsernameKey(name), id});
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Both readings of every stored user name, as UsernameKey and
// UsernameTypedKey give them today.
Status FillUsernameReadings(Conn& c) {
  auto users = UserNames(c);
  if (!users.ok()) return users.status();
  for (const auto& [id, name] : *users) {
    // Rewrites username_key as well as filling the new column, so keys written by the version-4
    // fill follow the current UsernameKey.
    Status s = c.Exec("UPDATE users SET username_key = ?, username_typed_key = ? WHERE id = ?",
                      {UsernameKey(name), UsernameTypedKey(name), id});
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Keys every stored phone number. A number that the checks of today would
// refuse keys as itself, so its account can still reset its password.
// Pending codes and wrong guesses move to the key too.
Status FillPhoneKeys(Conn& c) {
  // Each table's numbers are gathered first and updated afterwards. DISTINCT gives one UPDATE per
  // stored number, and that UPDATE covers every row holding the number.
  for (const char* table : {"users", "sms_codes", "sms_failures"}) {
    std::vector<std::string> phones;
    std::string select = std::string("SELECT DISTINCT phone FROM ") + table;
    Status s = c.Each(select.c_str(), {}, [&](const Row& r) {
      phones.push_back(r.Text(0));
      return Status::Ok();
    });
    if (!s.ok()) return s;
    for (const std::string& phone : phones) {
      // PhoneKey may refuse a number stored before its checks existed. k then falls back to the
      // number as typed.
      auto key = PhoneKey(phone);
      const std::string& k = key.ok() ? *key : phone;
      // Users always get a phone_key, the fallback included, so a lookup by key still finds the
      // account. For example, if PhoneKey refuses "12", that account's phone_key becomes "12".
      if (std::string_view(table) == "users") {
        s = c.Exec("UPDATE users SET phone_key = ? WHERE phone = ?", {k, phone});
      } else if (key.ok() && std::string_view(table) == "sms_codes") {
        s = c.Exec("UPDATE sms_codes SET phone = ? WHERE phone = ?", {k, phone});
      } else if (key.ok()) {
        s = c.Exec("UPDATE sms_failures SET phone = ? WHERE phone = ?", {k, phone});
      }
      // When no branch ran, s still holds the OK status of the SELECT above, so this check passes.
      if (!s.ok()) return s;
    }
  }
  return Status::Ok();
}

// Append new versions; never edit one that has shipped.
const Upgrade kUpgrades[] = {
    {1, R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL UNIQUE,
  avatar BLOB NOT NULL DEFAULT x'',
  created_unix INTEGER NOT NULL
);
CREATE TABLE sessions (
  token_hash BLOB PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_unix INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE sms_codes (
  id INTEGER PRIMARY KEY,
  phone TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code TEXT NOT NULL,
  issued_unix INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sms_codes_phone ON sms_codes(phone, purpose);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  pubkey BLOB NOT NULL,
  platform TEXT NOT NULL,
  push_token TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  UNIQUE (user_id, pubkey)
);
CREATE TABLE device_addrs (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  addr TEXT NOT NULL,
  PRIMARY KEY (device_id, position)
) WITHOUT ROWID;
CREATE TABLE friend_requests (
  from_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  PRIMARY KEY (from_id, to_id)
) WITHOUT ROWID;
CREATE INDEX friend_requests_to ON friend_requests(to_id);
-- Each friendship is stored in both directions.
CREATE TABLE friends (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  since_unix INTEGER NOT NULL,
  PRIMARY KEY (user_id, friend_id)
) WITHOUT ROWID;
CREATE TABLE labels (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  created_seq INTEGER NOT NULL,
  UNIQUE (owner_id, name)
);
CREATE TABLE label_members (
  label_id TEXT NOT NULL REFERENCES labels(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  added_seq INTEGER NOT NULL,
  PRIMARY KEY (label_id, user_id)
) WITHOUT ROWID;
CREATE TABLE chat_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL REFERENCES users(id),
  created_unix INTEGER NOT NULL
);
CREATE TABLE group_members (
  group_id TEXT NOT NULL REFERENCES chat_groups(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  joined_seq INTEGER NOT NULL,
  PRIMARY KEY (group_id, user_id)
) WITHOUT ROWID;
CREATE INDEX group_members_user ON group_members(user_id);
-- A counter that orders labels, label members and group members as added.
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE attachments (
  id TEXT PRIMARY KEY,
  uploader_id TEXT NOT NULL REFERENCES users(id),
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB NOT NULL,
  created_unix INTEGER NOT NULL
);
-- seq is the one sequence that orders every conversation.
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  sender_id TEXT NOT NULL REFERENCES users(id),
  target_type INTEGER NOT NULL,
  target_id TEXT NOT NULL,
  body TEXT NOT NULL,
  type TEXT NOT NULL,
  attachment_id TEXT REFERENCES attachments(id),
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  client_msg_id TEXT NOT NULL,
  created_unix INTEGER NOT NULL
);
CREATE UNIQUE INDEX messages_client_msg ON messages(sender_id, client_msg_id) WHERE client_msg_id <> '';
CREATE INDEX messages_attachment ON messages(attachment_id) WHERE attachment_id IS NOT NULL;
-- Who receives each message: the participants when it was sent.
CREATE TABLE inbox (
  user_id TEXT NOT NULL,
  seq INTEGER NOT NULL REFERENCES messages(seq),
  PRIMARY KEY (user_id, seq)
) WITHOUT ROWID;
CREATE INDEX inbox_seq ON inbox(seq);
CREATE TABLE shares (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  UNIQUE (owner_id, name)
);
CREATE INDEX shares_device ON shares(device_id);
CREATE TABLE grants (
  share_id TEXT NOT NULL REFERENCES shares(id) ON DELETE CASCADE,
  grantee_type TEXT NOT NULL CHECK (grantee_type IN ('public', 'friend', 'label', 'group')),
  grantee_id TEXT NOT NULL,
  perm TEXT NOT NULL CHECK (perm IN ('ro', 'rw')),
  added_seq INTEGER NOT NULL,
  PRIMARY KEY (share_id, grantee_type, grantee_id)
) WITHOUT ROWID;
CREATE TABLE tickets (
  token_hash BLOB PRIMARY KEY,
  share_id TEXT NOT NULL REFERENCES shares(id) ON DELETE CASCADE,
  consumer_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  consumer_device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_unix INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX tickets_expiry ON tickets(expires_unix);
-- Who may use which share, and how: public grants reach every friend of the
-- owner, friend grants one friend, label grants the friends in one of the
-- owner's labels, group grants the members of a group the owner is in.
CREATE VIEW share_access (share_id, user_id, perm) AS
  SELECT g.share_id, f.friend_id, g.perm
    FROM grants g JOIN shares s ON s.id = g.share_id JOIN friends f ON f.user_id = s.owner_id
   WHERE g.grantee_type = 'public'
      OR (g.grantee_type = 'friend' AND g.grantee_id = f.friend_id)
      OR (g.grantee_type = 'label' AND EXISTS (
            SELECT 1 FROM label_members lm JOIN labels l ON l.id = lm.label_id
             WHERE l.id = g.grantee_id AND l.owner_id = s.owner_id AND lm.user_id = f.friend_id))
  UNION ALL
  SELECT g.share_id, gm.user_id, g.perm
    FROM grants g JOIN shares s ON s.id = g.share_id JOIN group_members gm ON gm.group_id = g.grantee_id
   WHERE g.grantee_type = 'group' AND gm.user_id <> s.owner_id
     AND EXISTS (SELECT 1 FROM group_members o WHERE o.group_id = g.grantee_id AND o.user_id = s.owner_id);
)sql"},
    {2, R"sql(
-- Wrong verification codes per phone and purpose, kept for a day.
CREATE TABLE sms_failures (
  phone TEXT NOT NULL,
  purpose TEXT NOT NULL,
  at_unix INTEGER NOT NULL
);
CREATE INDEX sms_failures_phone ON sms_failures(phone, purpose);
CREATE INDEX attachments_uploader ON attachments(uploader_id);
CREATE INDEX attachments_created ON attachments(created_unix);
)sql"},
    {3, R"sql(
-- The phone number's one form (see PhoneKey); phone keeps it as typed. Not
-- unique: numbers stored before may share a key, and each keeps its account.
ALTER TABLE users ADD COLUMN phone_key TEXT NOT NULL DEFAULT '';
CREATE INDEX users_phone_key ON users(phone_key);
)sql",
     FillPhoneKeys},
    {4, R"sql(
-- The user name as others would read it (see UsernameKey); username keeps it
-- as chosen. Not unique, for the same reason as phone_key.
ALTER TABLE users ADD COLUMN username_key TEXT NOT NULL DEFAULT '';
CREATE INDEX users_username_key ON users(username_key);
)sql",
     FillUsernameKeys},
    {5, R"sql(
-- The user name's second reading (see UsernameTypedKey); username_key is
-- keyed again too, as its reading settles further now.
ALTER TABLE users ADD COLUMN username_typed_key TEXT NOT NULL DEFAULT '';
CREATE INDEX users_username_typed_key ON users(username_typed_key);
-- Whether a device's own proof lets its logins past the delays that others'
-- failures built. A password reset ends it; a login with the new password
-- from the device, or registering it again, brings it back.
ALTER TABLE devices ADD COLUMN proof_ok INTEGER NOT NULL DEFAULT 1;
)sql",
     FillUsernameReadings},
    {6, R"sql(
-- Substrings of user and display names, for user search; it reads the names
-- from users by rowid and is kept in step by the triggers below. (IF NOT
-- EXISTS: a database taken back to an older version by hand may hold them.)
CREATE VIRTUAL TABLE IF NOT EXISTS users_search USING fts5(username, display_name, content='users', content_rowid='rowid',
                                             tokenize='trigram');
INSERT INTO users_search (users_search) VALUES ('rebuild');
CREATE TRIGGER IF NOT EXISTS users_search_insert AFTER INSERT ON users BEGIN
  INSERT INTO users_search (rowid, username, display_name) VALUES (new.rowid, new.username, new.display_name);
END;
CREATE TRIGGER IF NOT EXISTS users_search_delete AFTER DELETE ON users BEGIN
  INSERT INTO users_search (users_search, rowid, username, display_name)
    VALUES ('delete', old.rowid, old.username, old.display_name);
END;
CREATE TRIGGER IF NOT EXISTS users_search_update AFTER UPDATE OF username, display_name ON users BEGIN
  INSERT INTO users_search (users_search, rowid, username, display_name)
    VALUES ('delete', old.rowid, old.username, old.display_name);
  INSERT INTO users_search (rowid, username, display_name) VALUES (new.rowid, new.username, new.display_name);
END;
-- Searches too short for the trigrams look up names by their beginning.
CREATE INDEX IF NOT EXISTS users_username_lower ON users(lower(username));
CREATE INDEX IF NOT EXISTS users_display_name_lower ON users(lower(display_name));
)sql"},
};

}  // namespace

// The newest version is that of the last entry, so kUpgrades must stay sorted. With the entries
// shown it is 6.
int SchemaVersion() { return std::prev(std::end(kUpgrades))->version; }

Status Migrate(Conn& c) {
  auto cur = c.Int("PRAGMA user_version");
  if (!cur.ok()) return cur.status();
  // A fresh SQLite database has user_version 0, and an absent value also counts as 0, so every
  // upgrade runs.
  int64_t have = cur->value_or(0);
  // A database written by a newer server is refused rather than served with an older schema. For
  // example, a stored 7 against 6 fails with kFailedPrecondition and nothing is changed.
  if (have > SchemaVersion()) {
    return Status(Code::kFailedPrecondition, "database schema version " + std::to_string(have) +
                                                 " is newer than this server's (" +
                                                 std::to_string(SchemaVersion()) + ")");
  }
  for (const Upgrade& u : kUpgrades) {
    // Steps already applied are skipped. Starting from version 3, only upgrades 4, 5 and 6 run,
    // each committed before the next.
    if (u.version <= have) continue;
    // IMMEDIATE takes the write lock before the script's first statement, so the script, the fill
    // and the version bump all run under one lock.
    std::string script = "BEGIN IMMEDIATE;\n" + std::string(u.sql);
    // Setting user_version in the same transaction as the step's changes keeps the stored version
    // in step with the schema: both commit or neither does.
    std::string done = "PRAGMA user_version = " + std::to_string(u.version) + ";\nCOMMIT;";
    Status s = c.Script(script.c_str());
    // The fill runs on the same connection inside the open transaction, after the script has added
    // the columns it writes.
    if (s.ok() && u.fill) s = u.fill(c);
    if (s.ok()) s = c.Script(done.c_str());
    if (!s.ok()) {
      (void)c.Script("ROLLBACK");
      // Earlier steps stay committed, so a later run resumes from the step that failed.
      return s.Wrap("upgrade schema to version " + std::to_string(u.version));
    }
  }
  return Status::Ok();
}

}  // namespace kelpa::server
