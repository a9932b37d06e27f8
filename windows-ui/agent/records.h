// The records that the agent's answers are read into, and their readers.
// Strings, integers and bytes are read leniently (missing or mistyped members
// give the empty value); the booleans and "kind" are read strictly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kp {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

struct UserSummary {
  std::string user_id, username, display_name, description;
  Bytes avatar;
};

struct MyProfile {
  std::string user_id, username, display_name, description, phone;
  Bytes avatar;
};

struct GroupMember {
  std::string user_id, role, display_name;
  Bytes avatar;
};

struct Group {
  std::string group_id, name, owner_id;
  std::vector<GroupMember> members;
};

struct Label {
  std::string label_id, name;
  std::vector<std::string> member_ids;
};

struct GrantRecord {
  std::string grantee_type, grantee_id, perm;
};

struct ShareRecord {
  std::string share_id, name, owner_user_id, owner_device_id, description;
  std::vector<GrantRecord> grants;
};

struct AccessibleShare {
  std::string share_id, name, owner_user_id, owner_device_id, perm;
  bool owner_online = false;
  std::string description, owner_username;
};

struct ChatMessage {
  std::string id, sender_id, target_type, target_id, body, type, attachment_id, file_name;
  int64_t file_size = 0, created_unix = 0, seq = 0;
};

struct FriendRequest {
  UserSummary from;
  int64_t created_unix = 0;
  std::string message;
};

struct SessionState {
  bool logged_in = false;
  std::string user_id;
  Bytes avatar;
};

struct Attachment {
  Bytes data;
  std::string file_name;
};

struct MountStatus {
  int kind = 0;  // 0 not mounted, 1 drive, 2 network path
  std::string point;
  bool mounted = false;
};

std::string JsonString(const json& v, const char* key);
int64_t JsonInt64(const json& v, const char* key);
Bytes JsonBytes(const json& v, const char* key);

// Standard Base64 with padding, no line breaks.
std::string Base64Encode(const Bytes& b);

UserSummary ParseUserSummary(const json& v);
GroupMember ParseGroupMember(const json& v);
Group ParseGroup(const json& v);
Label ParseLabel(const json& v);
GrantRecord ParseGrantRecord(const json& v);
ShareRecord ParseShareRecord(const json& v);
AccessibleShare ParseAccessibleShare(const json& v);
ChatMessage ParseChatMessage(const json& v);
FriendRequest ParseFriendRequest(const json& v);
MyProfile ParseMyProfile(const json& v);
SessionState ParseSessionState(const json& v);
MountStatus ParseMountStatus(const json& v);
Attachment ParseAttachment(const json& v);

// The elements of the array v[key], each read with parse; empty when v is not
// an object or v[key] is not an array.
template <typename T>
std::vector<T> ParseList(const json& v, const char* key, T (*parse)(const json&)) {
  std::vector<T> out;
  if (!v.is_object()) return out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const json& e : *it) out.push_back(parse(e));
  return out;
}

}  // namespace kp
