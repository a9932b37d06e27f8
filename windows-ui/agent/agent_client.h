// The UI's one link to kelpa-agent: finds the running agent through its
// endpoint file or starts it beside this program, exchanges JSON lines on
// the agent's pipe, and runs the chat-message subscription.
#pragma once

#include <sys/types.h>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_error.h"
#include "agent/records.h"
#include "platform/localpipe/localpipe.h"

namespace kp {

using PipeHandle = std::unique_ptr<kelpa::platform::PipeConn>;

class AgentClient {
 public:
  AgentClient();
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // Opens the running agent's pipe, or starts kelpa-agent from this
  // program's folder and waits for it. Throws AgentError.
  void EnsureRunning();
  // Reads pipe name and token from the endpoint file; true when both are set.
  bool ReadEndpoint();
  // A new connection to the pipe (50 attempts), or null.
  PipeHandle Reconnect();
  // One request and its reply; returns the reply's "result" as compact JSON.
  // Throws AgentError, or the JSON library's error for a malformed reply.
  std::string Call(const std::string& method, const std::string& params);
  // Drops the connections, waits for the subscription thread, and ends the
  // agent when this UI started it.
  void Close();

  // Runs the subscription on the calling thread until its connection ends,
  // posting each new message to window as a ChatMessageEvent of type message.
  void SubscribeMessages(QPointer<QObject> window, int message);
  // Starts the subscription thread once (UI thread).
  void StartSubscription(QObject* window, int message);

  bool StartedAgent() const { return startedAgent_; }
  pid_t AgentPid() const { return agentProcess_; }

  static std::string ExeDirectory();
  static bool WriteAll(kelpa::platform::PipeConn& conn, const std::string& bytes);
  static bool ReadLine(kelpa::platform::PipeConn& conn, std::string& buffer, std::string& line);

  // The pipe methods.
  void Login(const std::string& username, const std::string& password);
  void Register(const std::string& username, const std::string& password,
                const std::string& display_name, const std::string& phone,
                const std::string& code);
  void SendSmsCode(const std::string& phone, const std::string& purpose);
  void ResetPassword(const std::string& phone, const std::string& code,
                     const std::string& new_password);
  void Logout();
  void Start();
  kp::SessionState SessionState();
  MyProfile GetMyProfile();
  void UpdateProfile(const std::string& display_name, const std::string& description);
  void SetAvatar(const Bytes& avatar);
  std::vector<UserSummary> ListFriends();
  std::vector<UserSummary> SearchUsers(const std::string& query);
  void SendFriendRequest(const std::string& target_user_id, const std::string& message);
  std::vector<FriendRequest> ListFriendRequests();
  void RespondFriendRequest(const std::string& requester_user_id, bool accept);
  std::vector<Group> ListGroups();
  Group CreateGroup(const std::string& name, const std::vector<std::string>& initial_member_ids);
  void AddGroupMember(const std::string& group_id, const std::string& user_id);
  void RenameGroup(const std::string& group_id, const std::string& name);
  void LeaveGroup(const std::string& group_id);
  std::vector<Label> ListLabels();
  Label CreateLabel(const std::string& name);
  void AssignLabel(const std::string& label_id, const std::string& friend_user_id, bool remove);
  std::vector<ShareRecord> ListMyShares();
  ShareRecord AddShare(const std::string& name, const std::string& description,
                       const std::string& local_path);
  std::string SharePath(const std::string& share_id);
  void GrantShare(const std::string& share_id, const std::string& grantee_type,
                  const std::string& grantee_id, const std::string& perm);
  void RevokeGrant(const std::string& share_id, const std::string& grantee_type,
                   const std::string& grantee_id);
  std::vector<AccessibleShare> ListAccessibleShares();
  void Mount(const std::string& share_id, const std::string& mountpoint);
  void Unmount(const std::string& share_id);
  void MountUNC(const std::string& share_id, const std::string& username, const std::string& name);
  void UnmountUNC(const std::string& share_id);
  MountStatus MountInfo(const std::string& share_id);
  std::string UNCPath(const std::string& username, const std::string& name);
  void SendMessage(const std::string& target_type, const std::string& target_id,
                   const std::string& body);
  void SendImage(const std::string& target_type, const std::string& target_id,
                 const std::u16string& path);
  void SendFile(const std::string& target_type, const std::string& target_id,
                const std::u16string& path);
  Attachment DownloadAttachment(const std::string& attachment_id);
  std::vector<ChatMessage> GetConversation(const std::string& key);
  void ClearConversation(const std::string& key);

 private:
  // Call with a parameters object; the result parsed.
  json Invoke(const char* method, const json& params = json::object());
  bool OpenPipe(PipeHandle& out);
  void EndStartedAgent();

  std::string pipeName_;  // "\\.\pipe\kelpa-agent-..." from the endpoint file
  std::string token_;
  PipeHandle pipe_;
  std::mutex lock_;         // one exchange at a time on pipe
  std::mutex pipeMu_;       // guards swapping pipe, so Close can interrupt
  std::atomic<bool> closing_{false};
  pid_t agentProcess_ = 0;  // the agent this UI started
  bool startedAgent_ = false;
  std::unique_ptr<std::thread> subscriptionThread_;  // joined by Close
  kelpa::platform::PipeConn* subscriptionPipe_ = nullptr;  // its connection while open; under pipeMu_
};

// The process-wide client.
AgentClient& Agent();

// A pushed chat message; the receiver takes the record over.
class ChatMessageEvent : public QEvent {
 public:
  ChatMessageEvent(int type, std::unique_ptr<ChatMessage> m)
      : QEvent(static_cast<QEvent::Type>(type)), message(std::move(m)) {}
  std::unique_ptr<ChatMessage> message;
};

// Argument block of the subscription thread; freed by SubscribeThreadProc.
struct SubscribeArgs {
  AgentClient* client;
  QPointer<QObject> window;
  int message;
};
int SubscribeThreadProc(SubscribeArgs* args);

}  // namespace kp
