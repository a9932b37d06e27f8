// What the UI pipe needs from the application core. The core implements it;
// the pipe server only renders its answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/status.h"
#include "shared/pb/kelpa.pb.h"

namespace kelpa::agentipc {

// A chat message as the agent stores it and pushes it to the UI.
struct ChatMessage {
  // ChatDTO renders these fields under snake_case keys (id, sender_id, target_type, …, seq) in
  // declaration order. Bytes that are not valid UTF-8 are replaced rather than failing the render.
  std::string ID;
  std::string SenderID;
  std::string TargetType;  // "user" or "group"
  std::string TargetID;
  std::string Body;
  std::string Type;
  std::string AttachmentID;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t CreatedUnix = 0;
  int64_t Seq = 0;
};

// MountInfo renders kind, mounted and point. It adds "state":"reconnecting" only when reconnecting
// is set, so a plain mount answers with those three members alone.
struct MountStatus {
  int kind = 0;  // MountKind: 0 none, 1 drive, 2 network path
  std::string point;
  bool mounted = false;
  bool reconnecting = false;  // its connection ended and it is reaching the owner again
};

// The pipe server keeps a raw pointer to its core and calls these from its worker threads, several
// of which can serve connections at the same time. A failed Status becomes the reply's "error"
// text; an ok Status with no record becomes the result {}.
class App {
 public:
  // The core is reached through this base class, so it must be destroyed through a base pointer.
  virtual ~App() = default;

  // Session.
  virtual Status Login(const std::string& username, const std::string& password) = 0;
  // Every string comes from the request's "params". An absent or mistyped member arrives as an
  // empty string, not as an error, so the core must reject empty input itself.
  virtual Status Register(const std::string& username, const std::string& password,
                          const std::string& display_name, const std::string& phone, const std::string& code) = 0;
  virtual Status SendSmsCode(const std::string& phone, const std::string& purpose) = 0;
  virtual Status ResetPassword(const std::string& phone, const std::string& code,
                               const std::string& new_password) = 0;
  virtual Status Logout() = 0;
  virtual Status Start() = 0;
  // The agent calls this from its stop-signal watcher, before it cancels the context that ends
  // Serve.
  virtual void Stop() = 0;
  virtual bool LoggedIn() = 0;
  virtual std::string UserID() = 0;
  // nullopt is rendered as "avatar":null. Bytes are Base64-encoded, and the server re-encodes only
  // when they differ from the previous call's bytes.
  virtual std::optional<std::string> MyAvatar() = 0;

  // Profile and social graph.
  virtual Result<v1::MyProfile> GetMyProfile() = 0;
  virtual Status UpdateProfile(const std::string& display_name, const std::string& description) = 0;
  virtual Status SetAvatar(const std::string& image) = 0;
  // The list is copied into the friends field of ListFriendsResponse and rendered as
  // {"friends":[...]}. The other list methods are wrapped the same way in their own response
  // types.
  virtual Result<std::vector<v1::UserSummary>> Friends() = 0;
  virtual Result<std::vector<v1::UserSummary>> SearchUsers(const std::string& query) = 0;
  virtual Status SendFriendRequest(const std::string& target_user_id, const std::string& message) = 0;
  virtual Result<std::vector<v1::FriendRequest>> FriendRequests() = 0;
  virtual Status RespondFriendRequest(const std::string& requester_user_id, bool accept) = 0;
  virtual Result<std::vector<v1::Group>> Groups() = 0;
  virtual Result<v1::Group> CreateGroup(const std::string& name, const std::vector<std::string>& member_ids) = 0;
  virtual Status AddGroupMember(const std::string& group_id, const std::string& user_id) = 0;
  virtual Status RenameGroup(const std::string& group_id, const std::string& name) = 0;
  virtual Status LeaveGroup(const std::string& group_id) = 0;
  virtual Result<std::vector<v1::Label>> Labels() = 0;
  virtual Result<v1::Label> CreateLabel(const std::string& name) = 0;
  // remove is true only when the member is a JSON boolean true; absent or any other type reads as
  // false.
  virtual Status AssignLabel(const std::string& label_id, const std::string& friend_user_id, bool remove) = 0;

  // Shares.
  virtual Result<std::vector<v1::ShareRecord>> MyShares() = 0;
  virtual Result<v1::ShareRecord> AddShare(const std::string& name, const std::string& description,
                                           const std::string& local_path) = 0;
  // This has no error path: the answer is always {"path": …}.
  virtual std::string SharePath(const std::string& share_id) = 0;
  virtual Status GrantShare(const std::string& share_id, const std::string& grantee_type,
                            const std::string& grantee_id, const std::string& perm) = 0;
  virtual Status RevokeGrant(const std::string& share_id, const std::string& grantee_type,
                             const std::string& grantee_id) = 0;
  virtual Result<std::vector<v1::AccessibleShare>> AccessibleShares() = 0;

  // Mounts.
  virtual Status Mount(const std::string& share_id, const std::string& mountpoint) = 0;
  // This returns nothing, so the reply is {} whatever happens. The same holds for UnmountUNC and
  // ClearConversation.
  virtual void Unmount(const std::string& share_id) = 0;
  virtual Status MountUNC(const std::string& share_id, const std::string& owner, const std::string& name) = 0;
  virtual void UnmountUNC(const std::string& share_id) = 0;
  virtual MountStatus MountInfo(const std::string& share_id) = 0;
  virtual std::string UNCPath(const std::string& owner, const std::string& name) = 0;

  // Chat.
  virtual Status SendMessage(const std::string& target_type, const std::string& target_id,
                             const std::string& body) = 0;
  virtual Status SendImage(const std::string& target_type, const std::string& target_id,
                           const std::string& path) = 0;
  virtual Status SendFile(const std::string& target_type, const std::string& target_id,
                          const std::string& path) = 0;
  // (data, file name)
  virtual Result<std::pair<std::string, std::string>> DownloadAttachment(const std::string& attachment_id) = 0;
  // Each message is rendered through ChatDTO into {"messages":[...]}; an empty vector gives
  // {"messages":[]}.
  virtual std::vector<ChatMessage> Conversation(const std::string& key) = 0;
  virtual void ClearConversation(const std::string& key) = 0;
  // The server installs its broadcast callback here in its constructor and passes nullptr in its
  // destructor. The callback copies the message into each subscriber queue that has room, skips
  // full or closed queues, and wakes the writer.
  virtual void SetOnMessage(std::function<void(const ChatMessage&)> callback) = 0;
};

}  // namespace kelpa::agentipc
