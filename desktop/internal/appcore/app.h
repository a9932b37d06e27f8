// The application core: the one object behind every UI and UNC request. It
// owns the configuration, the device key, the server client, the daemon, the
// mount tables and the chat store. One lock guards its fields; it is never
// held across a server call or a mount, except by Stop while it unmounts.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/internal/agentipc/app.h"
#include "desktop/internal/config/config.h"
#include "desktop/internal/control/client.h"
#include "desktop/internal/uncservice/service.h"
#include "shared/base/context.h"
#include "shared/base/status.h"
#include "shared/bridge/tlspump.h"
#include "shared/identity/keypair.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::daemon {
class Daemon;
}
namespace kelpa::connect {
class Puncher;
}

namespace kelpa::appcore {

using agentipc::ChatMessage;
using agentipc::MountStatus;

// The conversation a message belongs to, seen from own_user_id.
std::string ConversationKey(const ChatMessage& m, const std::string& own_user_id);
ChatMessage FromServerMessage(const v1::Message& m);

std::string sanitizeUNCComponent(const std::string& text);
std::string uncShareSegment(const std::string& owner, const std::string& share);

class App : public agentipc::App, public uncservice::Backend {
 public:
  static Result<std::unique_ptr<App>> New(std::shared_ptr<config::Config> cfg);
  ~App() override;

  Status Login(const std::string& username, const std::string& password) override;
  Status Register(const std::string& username, const std::string& password, const std::string& display_name,
                  const std::string& phone, const std::string& code) override;
  Status SendSmsCode(const std::string& phone, const std::string& purpose) override;
  Status ResetPassword(const std::string& phone, const std::string& code, const std::string& new_password) override;
  Status Logout() override;
  Status Start() override;
  void Stop() override;
  bool LoggedIn() override;
  std::string UserID() override;
  std::optional<std::string> MyAvatar() override;

  Result<v1::MyProfile> GetMyProfile() override;
  Status UpdateProfile(const std::string& display_name, const std::string& description) override;
  Status SetAvatar(const std::string& image) override;
  Result<std::vector<v1::UserSummary>> Friends() override;
  Result<std::vector<v1::UserSummary>> SearchUsers(const std::string& query) override;
  Status SendFriendRequest(const std::string& target_user_id, const std::string& message) override;
  Result<std::vector<v1::FriendRequest>> FriendRequests() override;
  Status RespondFriendRequest(const std::string& requester_user_id, bool accept) override;
  Result<std::vector<v1::Group>> Groups() override;
  Result<v1::Group> CreateGroup(const std::string& name, const std::vector<std::string>& member_ids) override;
  Status AddGroupMember(const std::string& group_id, const std::string& user_id) override;
  Status RenameGroup(const std::string& group_id, const std::string& name) override;
  Status LeaveGroup(const std::string& group_id) override;
  Result<std::vector<v1::Label>> Labels() override;
  Result<v1::Label> CreateLabel(const std::string& name) override;
  Status AssignLabel(const std::string& label_id, const std::string& friend_user_id, bool remove) override;

  Result<std::vector<v1::ShareRecord>> MyShares() override;
  Result<v1::ShareRecord> AddShare(const std::string& name, const std::string& description,
                                   const std::string& local_path) override;
  std::string SharePath(const std::string& share_id) override;
  Status GrantShare(const std::string& share_id, const std::string& grantee_type, const std::string& grantee_id,
                    const std::string& perm) override;
  Status RevokeGrant(const std::string& share_id, const std::string& grantee_type,
                     const std::string& grantee_id) override;
  Result<std::vector<v1::AccessibleShare>> AccessibleShares() override;

  Status Mount(const std::string& share_id, const std::string& mountpoint) override;
  void Unmount(const std::string& share_id) override;
  Status MountUNC(const std::string& share_id, const std::string& owner, const std::string& name) override;
  void UnmountUNC(const std::string& share_id) override;
  MountStatus MountInfo(const std::string& share_id) override;
  std::string UNCPath(const std::string& owner, const std::string& name) override;
  // The UNC request service's backend.
  Status MountUNCByName(const std::string& owner, const std::string& name) override;
  void UnmountUNCByName(const std::string& owner, const std::string& name) override;

  Status SendMessage(const std::string& target_type, const std::string& target_id, const std::string& body) override;
  Status SendImage(const std::string& target_type, const std::string& target_id, const std::string& path) override;
  Status SendFile(const std::string& target_type, const std::string& target_id, const std::string& path) override;
  Result<std::pair<std::string, std::string>> DownloadAttachment(const std::string& attachment_id) override;
  std::vector<ChatMessage> Conversation(const std::string& key) override;
  void ClearConversation(const std::string& key) override;
  void SetOnMessage(std::function<void(const ChatMessage&)> callback) override;

  // Stores a message once per id and hands it to the callback.
  void storeMessage(const ChatMessage& m);

  // Scales any GIF, JPEG or PNG onto a 128x128 PNG.
  static Result<std::string> resizeAvatar(const std::string& image);

  std::shared_ptr<config::Config> cfg() const { return cfg_; }
  const identity::KeyPair& key() const { return key_; }

 private:
  struct MountRecord {
    std::function<void()> cleanup;  // empty while the mount is under way
    std::function<bool()> reconnecting;  // set with cleanup
    std::string point;
    uint64_t attempt = 0;
  };

  void unmountFrom(std::map<std::string, MountRecord>& table, const std::string& share_id);
  // Runs MountShare for a share already marked in table under attempt.
  Status finishMount(std::map<std::string, MountRecord>& table, const std::string& share_id, uint64_t attempt,
                     const std::string& mountpoint, const std::vector<std::string>& opts);
  uint64_t next_attempt_ = 0;
  int mounting_ = 0;                   // mounts under way, under mu_
  std::condition_variable mount_done_;  // with mu_: mounting_ dropped
  // Given to MountShare; Stop cancels it so that mounts under way give up.
  Context mount_ctx_ = Context::Background().WithCancel();
  // The core's own tasks: daemon, message pump, UNC service. Stop waits for
  // them, so that none outlives the core.
  std::shared_ptr<bridge::ThreadCount> tasks_ = std::make_shared<bridge::ThreadCount>();

  struct Pump;

  explicit App(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

  // The current server client, or null before the first login or start.
  std::shared_ptr<control::Client> client();
  Status afterAuth(std::shared_ptr<control::Client> c, const v1::AuthResponse& r);
  Status oneShot(const std::function<grpc::Status(control::Client&, grpc::ClientContext*)>& call);
  void startMessagePump(std::shared_ptr<control::Client> c);
  Status sendAttachment(const std::string& target_type, const std::string& target_id, const std::string& kind,
                        const std::string& path);
  void storeFromPump(const ChatMessage& m, const Pump& pump);
  // Tells a running daemon that the share table changed.
  void reloadShares();
  // Tells a running daemon that a grant was revoked or made read-only.
  void grantLowered(const std::string& share_id, const std::string& grantee_type, const std::string& grantee_id);
  void startDaemon();  // under mu_
  void indexConversations(const std::string& own);  // under mu_
  void clearMessages();                             // under mu_
  // The daemon as the hole-punching dialer of mounts, when it can be one.
  static std::shared_ptr<connect::Puncher> puncher(const std::shared_ptr<daemon::Daemon>& d);

  std::shared_ptr<config::Config> cfg_;
  identity::KeyPair key_;
  tlsutil::Certificate cert_;
  std::mutex mu_;
  std::shared_ptr<control::Client> ctrl_;
  bool started_ = false;
  std::function<void()> msg_pump_;
  std::shared_ptr<daemon::Daemon> dae_;
  std::function<void()> dae_cancel_;
  std::function<void()> unc_cancel_;
  std::map<std::string, MountRecord> mounts_;
  std::map<std::string, MountRecord> auto_;
  std::vector<ChatMessage> msgs_;  // in arrival order
  std::set<std::string> seen_;
  // Positions in msgs_ by conversation key (made with by_conv_owner_ as the
  // own id), for msgs_[0, by_conv_done_): brought up to date by each read,
  // so storing stays as cheap as it was; emptied with msgs_. Under mu_.
  std::unordered_map<std::string, std::vector<size_t>> by_conv_;
  size_t by_conv_done_ = 0;
  std::string by_conv_owner_;
  std::function<void(const ChatMessage&)> on_msg_;
};

}  // namespace kelpa::appcore
