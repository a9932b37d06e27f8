#include "desktop/internal/appcore/app.h"

namespace kelpa::appcore {

namespace {
const char* kNotLoggedIn = "not logged in";
Status NotLoggedIn() { return Status(Code::kFailedPrecondition, kNotLoggedIn); }
}  // namespace

Result<std::unique_ptr<App>> App::New(std::shared_ptr<config::Config> cfg) {
  cfg->Set([](config::ConfigData& d) { d.ServerAddr = KELPA_SERVER_ADDR; });
  return std::unique_ptr<App>(new App(std::move(cfg)));
}

App::~App() = default;

Status App::Login(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::Register(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&) {
  return NotLoggedIn();
}
Status App::SendSmsCode(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::ResetPassword(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }

Status App::Logout() {
  Stop();
  return cfg_->Update([](config::ConfigData& d) {
    d.Token.clear();
    d.UserID.clear();
    d.DeviceID.clear();
  });
}

Status App::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return Status::Ok();
  return NotLoggedIn();
}

void App::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto* table : {&mounts_, &auto_}) {
    for (auto& [id, rec] : *table) {
      if (rec.cleanup) rec.cleanup();
    }
    table->clear();
  }
  msgs_.clear();
  seen_.clear();
  started_ = false;
}

bool App::LoggedIn() { return cfg_->Get().LoggedIn(); }
std::string App::UserID() { return cfg_->Get().UserID; }
std::optional<std::string> App::MyAvatar() { return cfg_->Get().Avatar; }

Result<v1::MyProfile> App::GetMyProfile() { return NotLoggedIn(); }
Status App::UpdateProfile(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::SetAvatar(const std::string&) { return NotLoggedIn(); }
Result<std::vector<v1::UserSummary>> App::Friends() { return NotLoggedIn(); }
Result<std::vector<v1::UserSummary>> App::SearchUsers(const std::string&) { return NotLoggedIn(); }
Status App::SendFriendRequest(const std::string&, const std::string&) { return NotLoggedIn(); }
Result<std::vector<v1::FriendRequest>> App::FriendRequests() { return NotLoggedIn(); }
Status App::RespondFriendRequest(const std::string&, bool) { return NotLoggedIn(); }
Result<std::vector<v1::Group>> App::Groups() { return NotLoggedIn(); }
Result<v1::Group> App::CreateGroup(const std::string&, const std::vector<std::string>&) { return NotLoggedIn(); }
Status App::AddGroupMember(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::RenameGroup(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::LeaveGroup(const std::string&) { return NotLoggedIn(); }
Result<std::vector<v1::Label>> App::Labels() { return NotLoggedIn(); }
Result<v1::Label> App::CreateLabel(const std::string&) { return NotLoggedIn(); }
Status App::AssignLabel(const std::string&, const std::string&, bool) { return NotLoggedIn(); }
Result<std::vector<v1::ShareRecord>> App::MyShares() { return NotLoggedIn(); }
Result<v1::ShareRecord> App::AddShare(const std::string&, const std::string&, const std::string&) {
  return NotLoggedIn();
}
std::string App::SharePath(const std::string& share_id) {
  auto d = cfg_->Get();
  auto it = d.Shares.find(share_id);
  return it == d.Shares.end() ? std::string() : it->second;
}
Status App::GrantShare(const std::string&, const std::string&, const std::string&, const std::string&) {
  return NotLoggedIn();
}
Status App::RevokeGrant(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }
Result<std::vector<v1::AccessibleShare>> App::AccessibleShares() { return NotLoggedIn(); }

Status App::Mount(const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::MountUNC(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }

Status App::SendMessage(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::SendImage(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }
Status App::SendFile(const std::string&, const std::string&, const std::string&) { return NotLoggedIn(); }
Result<std::pair<std::string, std::string>> App::DownloadAttachment(const std::string&) { return NotLoggedIn(); }

}  // namespace kelpa::appcore
