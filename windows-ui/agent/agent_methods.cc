// One wrapper per pipe method: parameters as a JSON object in, records out.
#include "agent/agent_client.h"
#include "widgets/text.h"

namespace kp {

// Every wrapper goes through here. params is dumped to text, Call sends it and returns the result
// text, and that text is parsed back. A refusal from the agent arrives as AgentError from Call,
// and a malformed result throws from json::parse.
json AgentClient::Invoke(const char* method, const json& params) {
  return json::parse(Call(method, params.dump()));
}

void AgentClient::Login(const std::string& username, const std::string& password) {
  // Login returns nothing; a failure shows only as an exception.
  Invoke("Login", {{"username", username}, {"password", password}});
}

void AgentClient::Register(const std::string& username, const std::string& password,
                           const std::string& display_name, const std::string& phone,
                           const std::string& code) {
  // Each brace pair becomes one key of the params object, using the snake_case names sent on the
  // pipe.
  Invoke("Register", {{"username", username},
                      {"password", password},
                      {"display_name", display_name},
                      {"phone", phone},
                      {"code", code}});
}

void AgentClient::SendSmsCode(const std::string& phone, const std::string& purpose) {
  Invoke("SendSmsCode", {{"phone", phone}, {"purpose", purpose}});
}

void AgentClient::ResetPassword(const std::string& phone, const std::string& code,
                                const std::string& new_password) {
  Invoke("ResetPassword", {{"phone", phone}, {"code", code}, {"new_password", new_password}});
}

// Logout and Start send no parameters and ignore their result.
void AgentClient::Logout() { Invoke("Logout"); }

void AgentClient::Start() { Invoke("Start"); }

// The type needs kp:: because this member function's name hides the SessionState type inside the
// class.
kp::SessionState AgentClient::SessionState() { return ParseSessionState(Invoke("SessionState")); }

MyProfile AgentClient::GetMyProfile() { return ParseMyProfile(Invoke("GetMyProfile")); }

void AgentClient::UpdateProfile(const std::string& display_name, const std::string& description) {
  Invoke("UpdateProfile", {{"display_name", display_name}, {"description", description}});
}

void AgentClient::SetAvatar(const Bytes& avatar) {
  // JSON text cannot carry raw bytes, so the avatar goes as Base64.
  Invoke("SetAvatar", {{"avatar", Base64Encode(avatar)}});
}

std::vector<UserSummary> AgentClient::ListFriends() {
  // ParseList takes the array under the given key ("friends" here) and turns each element into a
  // record with the given parser.
  return ParseList(Invoke("ListFriends"), "friends", &ParseUserSummary);
}

std::vector<UserSummary> AgentClient::SearchUsers(const std::string& query) {
  return ParseList(Invoke("SearchUsers", {{"query", query}}), "users", &ParseUserSummary);
}

void AgentClient::SendFriendRequest(const std::string& target_user_id, const std::string& message) {
  Invoke("SendFriendRequest", {{"target_user_id", target_user_id}, {"message", message}});
}

std::vector<FriendRequest> AgentClient::ListFriendRequests() {
  return ParseList(Invoke("ListFriendRequests"), "requests", &ParseFriendRequest);
}

void AgentClient::RespondFriendRequest(const std::string& requester_user_id, bool accept) {
  // accept goes as a JSON boolean, not as text.
  Invoke("RespondFriendRequest", {{"requester_user_id", requester_user_id}, {"accept", accept}});
}

std::vector<Group> AgentClient::ListGroups() {
  return ParseList(Invoke("ListGroups"), "groups", &ParseGroup);
}

Group AgentClient::CreateGroup(const std::string& name,
                               const std::vector<std::string>& initial_member_ids) {
  // The array is built by hand so an empty member list is sent as [] rather than null.
  json ids = json::array();
  for (const auto& id : initial_member_ids) ids.push_back(id);
  return ParseGroup(Invoke("CreateGroup", {{"name", name}, {"initial_member_ids", ids}}));
}

void AgentClient::AddGroupMember(const std::string& group_id, const std::string& user_id) {
  Invoke("AddGroupMember", {{"group_id", group_id}, {"user_id", user_id}});
}

void AgentClient::RenameGroup(const std::string& group_id, const std::string& name) {
  Invoke("RenameGroup", {{"group_id", group_id}, {"name", name}});
}

void AgentClient::LeaveGroup(const std::string& group_id) {
  Invoke("LeaveGroup", {{"group_id", group_id}});
}

std::vector<Label> AgentClient::ListLabels() {
  return ParseList(Invoke("ListLabels"), "labels", &ParseLabel);
}

Label AgentClient::CreateLabel(const std::string& name) {
  return ParseLabel(Invoke("CreateLabel", {{"name", name}}));
}

void AgentClient::AssignLabel(const std::string& label_id, const std::string& friend_user_id,
                              bool remove) {
  // remove goes as a JSON boolean alongside the label and friend ids.
  Invoke("AssignLabel",
         {{"label_id", label_id}, {"friend_user_id", friend_user_id}, {"remove", remove}});
}

std::vector<ShareRecord> AgentClient::ListMyShares() {
  return ParseList(Invoke("ListMyShares"), "shares", &ParseShareRecord);
}

ShareRecord AgentClient::AddShare(const std::string& name, const std::string& description,
                                  const std::string& local_path) {
  return ParseShareRecord(Invoke(
      "AddShare", {{"name", name}, {"description", description}, {"local_path", local_path}}));
}

std::string AgentClient::SharePath(const std::string& share_id) {
  // Only the "path" string of the result is returned.
  return JsonString(Invoke("SharePath", {{"share_id", share_id}}), "path");
}

void AgentClient::GrantShare(const std::string& share_id, const std::string& grantee_type,
                             const std::string& grantee_id, const std::string& perm) {
  Invoke("GrantShare", {{"share_id", share_id},
                        {"grantee_type", grantee_type},
                        {"grantee_id", grantee_id},
                        {"perm", perm}});
}

void AgentClient::RevokeGrant(const std::string& share_id, const std::string& grantee_type,
                              const std::string& grantee_id) {
  Invoke("RevokeGrant",
         {{"share_id", share_id}, {"grantee_type", grantee_type}, {"grantee_id", grantee_id}});
}

std::vector<AccessibleShare> AgentClient::ListAccessibleShares() {
  return ParseList(Invoke("ListAccessibleShares"), "shares", &ParseAccessibleShare);
}

void AgentClient::Mount(const std::string& share_id, const std::string& mountpoint) {
  // mountpoint is sent as given, next to the share id.
  Invoke("Mount", {{"share_id", share_id}, {"mountpoint", mountpoint}});
}

void AgentClient::Unmount(const std::string& share_id) {
  Invoke("Unmount", {{"share_id", share_id}});
}

void AgentClient::MountUNC(const std::string& share_id, const std::string& username,
                           const std::string& name) {
  // MountUNC identifies the mount by username and name in addition to the share id; UNCPath below
  // takes the same pair.
  Invoke("MountUNC", {{"share_id", share_id}, {"username", username}, {"name", name}});
}

void AgentClient::UnmountUNC(const std::string& share_id) {
  Invoke("UnmountUNC", {{"share_id", share_id}});
}

// MountInfo turns the whole result object into a MountStatus.
MountStatus AgentClient::MountInfo(const std::string& share_id) {
  return ParseMountStatus(Invoke("MountInfo", {{"share_id", share_id}}));
}

std::string AgentClient::UNCPath(const std::string& username, const std::string& name) {
  return JsonString(Invoke("UNCPath", {{"username", username}, {"name", name}}), "path");
}

void AgentClient::SendMessage(const std::string& target_type, const std::string& target_id,
                              const std::string& body) {
  Invoke("SendMessage", {{"target_type", target_type}, {"target_id", target_id}, {"body", body}});
}

void AgentClient::SendImage(const std::string& target_type, const std::string& target_id,
                            const std::u16string& path) {
  // The UTF-16 path is converted to UTF-8 because the request line is UTF-8 JSON.
  Invoke("SendImage",
         {{"target_type", target_type}, {"target_id", target_id}, {"path", Utf16ToUtf8(path)}});
}

void AgentClient::SendFile(const std::string& target_type, const std::string& target_id,
                           const std::u16string& path) {
  Invoke("SendFile",
         {{"target_type", target_type}, {"target_id", target_id}, {"path", Utf16ToUtf8(path)}});
}

Attachment AgentClient::DownloadAttachment(const std::string& attachment_id) {
  // The attachment is looked up by id alone, and the whole result is turned into an Attachment.
  return ParseAttachment(Invoke("DownloadAttachment", {{"attachment_id", attachment_id}}));
}

std::vector<ChatMessage> AgentClient::GetConversation(const std::string& key) {
  // key names a conversation, as in "user:nobody" in the tests. The result's "messages" array
  // becomes ChatMessage records.
  return ParseList(Invoke("GetConversation", {{"key", key}}), "messages", &ParseChatMessage);
}

void AgentClient::ClearConversation(const std::string& key) {
  // ClearConversation takes the same key as GetConversation and returns nothing.
  Invoke("ClearConversation", {{"key", key}});
}

}  // namespace kp
