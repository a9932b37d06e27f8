/*
 * Answers access and relationship questions with single queries on the caller's connection, and
 * converts permissions between their stored text and Perm numbers. Linked builds on AreFriends;
 * NextOrder, Full and BestPerm turn the optional result of Conn::Int into a plain value, reading
 * no row or NULL as zero.
 */
#include "server/graph.h"

namespace kelpa::server {

const char* PermText(int perm) {
  switch (perm) {
    case kPermRo: return "ro";
    case kPermRw: return "rw";
    // kPermNone, and any unknown number, gives empty text.
    default: return "";
  }
}

int ParsePerm(std::string_view text) {
  if (text == "ro") return kPermRo;
  if (text == "rw") return kPermRw;
  return kPermNone;
}

// Checks the one ordered row (a, b) only; it does not also look for (b, a).
Result<bool> AreFriends(Conn& c, const std::string& a, const std::string& b) {
  return c.Exists("SELECT 1 FROM friends WHERE user_id = ? AND friend_id = ?", {a, b});
}

Result<std::optional<std::string>> GroupRole(Conn& c, const std::string& group_id, const std::string& user_id) {
  return c.Text("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?", {group_id, user_id});
}

Result<bool> UserExists(Conn& c, const std::string& user_id) {
  return c.Exists("SELECT 1 FROM users WHERE id = ?", {user_id});
}

Result<std::optional<std::string>> DeviceOwner(Conn& c, const std::string& device_id) {
  return c.Text("SELECT user_id FROM devices WHERE id = ?", {device_id});
}

// The upsert creates the counter at 1 or increments it within the caller's transaction and returns
// the new value; 0 is returned only if no row comes back.
Result<int64_t> NextOrder(Conn& c) {
  auto v = c.Int(
      "INSERT INTO counters (name, value) VALUES ('order', 1) "
      "ON CONFLICT (name) DO UPDATE SET value = value + 1 RETURNING value");
  if (!v.ok()) return v.status();
  return v->value_or(0);
}

Result<bool> Full(Conn& c, int cap, const char* sql, std::initializer_list<Arg> args) {
  auto n = c.Int(sql, args);
  if (!n.ok()) return n.status();
  return n->value_or(0) >= cap;
}

// With no grants MAX is NULL, read as 0 (kPermNone); "rw" ranks above "ro", so a user granted both
// gets 2.
Result<int> BestPerm(Conn& c, const std::string& share_id, const std::string& user_id) {
  auto v = c.Int(
      "SELECT MAX(CASE perm WHEN 'rw' THEN 2 WHEN 'ro' THEN 1 ELSE 0 END) FROM share_access "
      "WHERE share_id = ? AND user_id = ?",
      {share_id, user_id});
  if (!v.ok()) return v.status();
  return static_cast<int>(v->value_or(0));
}

Result<bool> MayUseDevice(Conn& c, const std::string& user_id, const std::string& device_id) {
  return c.Exists(
      "SELECT 1 FROM share_access a JOIN shares s ON s.id = a.share_id WHERE s.device_id = ? AND a.user_id = ?",
      {device_id, user_id});
}

Result<bool> Linked(Conn& c, const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto f = AreFriends(c, a, b);
  // Returns at once when the lookup failed or already found friendship; otherwise checks share
  // access in both directions, with numbered parameters so each id is bound once.
  if (!f.ok() || *f) return f;
  return c.Exists(
      "SELECT 1 FROM share_access x JOIN shares s ON s.id = x.share_id "
      "WHERE (s.owner_id = ?1 AND x.user_id = ?2) OR (s.owner_id = ?2 AND x.user_id = ?1)",
      {a, b});
}

}  // namespace kelpa::server
