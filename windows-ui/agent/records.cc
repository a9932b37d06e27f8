/*
 * Reads the agent's JSON answers into plain records. Member, JsonString, JsonInt64 and JsonBytes
 * never throw: a missing, null or mistyped member gives an empty string, zero or no bytes. The
 * Parse functions build records from these readers and read lists with ParseList. Booleans and the
 * mount kind go through json::value, and label ids go through get, so those can throw nlohmann
 * type_error on bad input.
 */
#include "agent/records.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "shared/base/base64.h"

namespace kp {

namespace {
// Returns a pointer into v, or null when v is not an object or has no such key. Every lenient
// reader starts here.
const json* Member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// strtoll skips leading whitespace, takes a sign and stops at the first non-digit, so "12ab" gives
// 12 and "  -42" gives -42. No digits, or overflow such as "99999999999999999999", gives 0. errno
// is cleared first because strtoll only sets it on failure.
int64_t ParseDecimal(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return 0;
  return n;
}
}  // namespace

// Numbers, booleans and null all give the empty string.
std::string JsonString(const json& v, const char* key) {
  const json* m = Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t JsonInt64(const json& v, const char* key) {
  const json* m = Member(v, key);
  if (!m) return 0;
  switch (m->type()) {
    case json::value_t::number_integer:
      return m->get<int64_t>();
    case json::value_t::number_unsigned:
      // Values above INT64_MAX wrap around, so 18446744073709551615 reads as -1.
      return static_cast<int64_t>(m->get<uint64_t>());
    case json::value_t::number_float: {
      // Truncates toward zero: 1.9 gives 1 and -1.9 gives -1.
      double d = std::trunc(m->get<double>());
      // Out of range (or not a number) has no int64 value.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
      // The upper bound 2^63 is exact as a double but one past INT64_MAX, so it is excluded while
      // -2^63 is kept.
      return static_cast<int64_t>(d);
    }
    case json::value_t::string:
      return ParseDecimal(m->get_ref<const std::string&>());
    // Booleans, null, arrays and objects read as 0.
    default:
      return 0;
  }
}

Bytes JsonBytes(const json& v, const char* key) {
  std::string s = JsonString(v, key);
  // Empty text and text that fails to decode both give no bytes, so a malformed avatar reads the
  // same as no avatar.
  if (s.empty()) return {};
  auto r = kelpa::Base64Decode(s);
  if (!r.ok()) return {};
  return Bytes(r->begin(), r->end());
}

std::string Base64Encode(const Bytes& b) {
  return kelpa::Base64Encode(std::string(b.begin(), b.end()));
}

UserSummary ParseUserSummary(const json& v) {
  return {JsonString(v, "user_id"), JsonString(v, "username"), JsonString(v, "display_name"),
          JsonString(v, "description"), JsonBytes(v, "avatar")};
}

GroupMember ParseGroupMember(const json& v) {
  return {JsonString(v, "user_id"), JsonString(v, "role"), JsonString(v, "display_name"),
          JsonBytes(v, "avatar")};
}

Group ParseGroup(const json& v) {
  return {JsonString(v, "group_id"), JsonString(v, "name"), JsonString(v, "owner_id"),
          ParseList(v, "members", &ParseGroupMember)};
}

Label ParseLabel(const json& v) {
  Label l{JsonString(v, "label_id"), JsonString(v, "name"), {}};
  // Strict: an id that is not a string fails the whole read.
  l.member_ids = ParseList<std::string>(v, "member_ids", [](const json& e) {
    return e.get<std::string>();
  });
  return l;
}

GrantRecord ParseGrantRecord(const json& v) {
  return {JsonString(v, "grantee_type"), JsonString(v, "grantee_id"), JsonString(v, "perm")};
}

ShareRecord ParseShareRecord(const json& v) {
  return {JsonString(v, "share_id"),        JsonString(v, "name"),
          JsonString(v, "owner_user_id"),   JsonString(v, "owner_device_id"),
          JsonString(v, "description"),     ParseList(v, "grants", &ParseGrantRecord)};
}

AccessibleShare ParseAccessibleShare(const json& v) {
  AccessibleShare s;
  s.share_id = JsonString(v, "share_id");
  s.name = JsonString(v, "name");
  s.owner_user_id = JsonString(v, "owner_user_id");
  s.owner_device_id = JsonString(v, "owner_device_id");
  s.perm = JsonString(v, "perm");
  // Missing gives false. A non-object v, or a member of another type, throws type_error.
  s.owner_online = v.value("owner_online", false);
  s.description = JsonString(v, "description");
  s.owner_username = JsonString(v, "owner_username");
  return s;
}

ChatMessage ParseChatMessage(const json& v) {
  ChatMessage m;
  m.id = JsonString(v, "id");
  m.sender_id = JsonString(v, "sender_id");
  m.target_type = JsonString(v, "target_type");
  m.target_id = JsonString(v, "target_id");
  m.body = JsonString(v, "body");
  m.type = JsonString(v, "type");
  m.attachment_id = JsonString(v, "attachment_id");
  m.file_name = JsonString(v, "file_name");
  m.file_size = JsonInt64(v, "file_size");
  m.created_unix = JsonInt64(v, "created_unix");
  m.seq = JsonInt64(v, "seq");
  return m;
}

FriendRequest ParseFriendRequest(const json& v) {
  FriendRequest r;
  // A missing or non-object "from" leaves the summary empty.
  if (const json* from = Member(v, "from")) r.from = ParseUserSummary(*from);
  r.created_unix = JsonInt64(v, "created_unix");
  r.message = JsonString(v, "message");
  return r;
}

MyProfile ParseMyProfile(const json& v) {
  return {JsonString(v, "user_id"),     JsonString(v, "username"), JsonString(v, "display_name"),
          JsonString(v, "description"), JsonString(v, "phone"),    JsonBytes(v, "avatar")};
}

SessionState ParseSessionState(const json& v) {
  SessionState s;
  s.logged_in = v.value("logged_in", false);
  s.user_id = JsonString(v, "user_id");
  s.avatar = JsonBytes(v, "avatar");
  return s;
}

MountStatus ParseMountStatus(const json& v) {
  MountStatus m;
  // A numeric kind is converted to int, so 1.7 becomes 1. A string kind throws type_error.
  m.kind = v.value("kind", 0);
  m.point = JsonString(v, "point");
  m.mounted = v.value("mounted", false);
  return m;
}

Attachment ParseAttachment(const json& v) { return {JsonBytes(v, "data"), JsonString(v, "file_name")}; }

}  // namespace kp
