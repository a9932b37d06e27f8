#include "desktop/internal/appcore/app.h"

#include <ctime>

#include "desktop/internal/appcore/calls.h"
#include "platform/logger/logger.h"
#include "shared/identity/login_proof.h"
#include "shared/rpcerr/rpcerr.h"

namespace kelpa::appcore {

namespace {
void UseBuiltInServer(config::ConfigData& d) { d.ServerAddr = KELPA_SERVER_ADDR; }
// How long Stop waits for mounts under way and for the core's tasks.
constexpr auto kStopWait = std::chrono::seconds(20);
}  // namespace

Result<std::unique_ptr<App>> App::New(std::shared_ptr<config::Config> cfg) {
  cfg->Set(UseBuiltInServer);
  std::unique_ptr<App> a(new App(cfg));
  auto key = identity::LoadOrCreate(cfg->DeviceKeyPath());
  if (!key.ok()) return key.status();
  a->key_ = std::move(*key);
  auto cert = tlsutil::CertFromKey(a->key_);
  if (!cert.ok()) return cert.status();
  a->cert_ = std::move(*cert);
  return a;
}

// Nothing of the core may run on after it is gone.
App::~App() { Stop(); }

std::shared_ptr<control::Client> App::client() {
  std::lock_guard<std::mutex> l(mu_);
  return ctrl_;
}

Status App::Login(const std::string& username, const std::string& password) {
  cfg_->Set(UseBuiltInServer);
  auto c = control::Client::Dial(cfg_);
  if (!c.ok()) return c.status();
  v1::LoginRequest req;
  req.set_username(username);
  req.set_password(password);
  v1::AuthResponse resp;
  grpc::ClientContext ctx;
  control::SetDeadline(ctx);
  // Proves this device's key to the server it pinned, so that once the
  // device is registered to the account, failed logins of others (even
  // behind the same address) do not hold a right password back. Without a
  // pin (a first connection) no device can be registered yet; the login
  // goes on as any other.
  const std::string pinned = cfg_->Get().ServerCertFP;
  if (!pinned.empty()) {
    auto proof = identity::LoginProof(key_, pinned, username, static_cast<int64_t>(std::time(nullptr)));
    if (proof.ok()) ctx.AddMetadata(identity::kLoginProofKey, *proof);
  }
  grpc::Status s = (*c)->Auth->Login(&ctx, req, &resp);
  if (!s.ok()) {
    (void)(*c)->Close();
    return RpcError(s);
  }
  return afterAuth(*c, resp);
}

Status App::Register(const std::string& username, const std::string& password, const std::string& display_name,
                     const std::string& phone, const std::string& code) {
  cfg_->Set(UseBuiltInServer);
  auto c = control::Client::Dial(cfg_);
  if (!c.ok()) return c.status();
  v1::RegisterRequest req;
  req.set_username(username);
  req.set_password(password);
  req.set_display_name(display_name);
  req.set_phone(phone);
  req.set_code(code);
  v1::AuthResponse resp;
  grpc::ClientContext ctx;
  control::SetDeadline(ctx);
  grpc::Status s = (*c)->Auth->Register(&ctx, req, &resp);
  if (!s.ok()) {
    (void)(*c)->Close();
    return RpcError(s);
  }
  return afterAuth(*c, resp);
}

Status App::afterAuth(std::shared_ptr<control::Client> c, const v1::AuthResponse& r) {
  Status saved = cfg_->Update([&](config::ConfigData& d) {
    d.UserID = r.user_id();
    d.Token = r.token();
  });
  if (!saved.ok()) {
    (void)c->Close();
    return saved;
  }
  c->SetToken(r.token());
  // Work started for the previous session would go on under its token: the
  // old account's pump filling the new store, its daemon serving, and Start
  // refusing to start anything for the new one. End it; the UI's next Start
  // starts the new session's.
  bool was_started;
  {
    std::lock_guard<std::mutex> l(mu_);
    was_started = started_;
  }
  if (was_started) Stop();
  std::lock_guard<std::mutex> l(mu_);
  ctrl_ = std::move(c);
  clearMessages();
  return Status::Ok();
}

// A short-lived client for one call that works with or without a session.
Status App::oneShot(const std::function<grpc::Status(control::Client&, grpc::ClientContext*)>& call) {
  cfg_->Set(UseBuiltInServer);
  auto c = control::Client::Dial(cfg_);
  if (!c.ok()) return c.status();
  grpc::ClientContext ctx;
  control::SetDeadline(ctx);
  grpc::Status s = call(**c, &ctx);
  (void)(*c)->Close();
  return FromGrpc(s);
}

Status App::SendSmsCode(const std::string& phone, const std::string& purpose) {
  return oneShot([&](control::Client& c, grpc::ClientContext* ctx) {
    v1::SendSmsCodeRequest req;
    req.set_phone(phone);
    req.set_purpose(purpose);
    v1::Empty out;
    return c.Auth->SendSmsCode(ctx, req, &out);
  });
}

Status App::ResetPassword(const std::string& phone, const std::string& code, const std::string& new_password) {
  return oneShot([&](control::Client& c, grpc::ClientContext* ctx) {
    v1::ResetPasswordRequest req;
    req.set_phone(phone);
    req.set_code(code);
    req.set_new_password(new_password);
    v1::Empty out;
    return c.Auth->ResetPassword(ctx, req, &out);
  });
}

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
  // Also with a client left over from a session that has logged out: its
  // connection is closed and its token is gone.
  if (!cfg_->Get().LoggedIn()) return NotLoggedIn();
  if (!ctrl_) {
    auto c = control::Client::Dial(cfg_);
    if (!c.ok()) return c.status();
    ctrl_ = *c;
  }
  started_ = true;
  startDaemon();
  startMessagePump(ctrl_);
  Context unc = Context::Background().WithCancel();
  unc_cancel_ = [unc] { unc.Cancel(); };
  bridge::SpawnCounted(tasks_, [unc, this] { uncservice::Run(unc, this); });
  return Status::Ok();
}

void App::Stop() {
  std::unique_lock<std::mutex> l(mu_);
  for (auto* table : {&mounts_, &auto_}) {
    for (auto& [id, rec] : *table) {
      if (rec.cleanup) rec.cleanup();
    }
    table->clear();
  }
  for (auto* stop : {&unc_cancel_, &msg_pump_, &dae_cancel_}) {
    if (*stop) (*stop)();
    *stop = nullptr;
  }
  if (ctrl_) (void)ctrl_->Close();
  clearMessages();
  started_ = false;
  // A mount still under way gives up, or finds its slot gone and unmounts
  // on its own task; either way nothing may stay mounted once Stop returns.
  mount_ctx_.Cancel();
  if (!mount_done_.wait_for(l, kStopWait, [&] { return mounting_ == 0; }))
    platform::Log("stop: a mount is still being set up");
  mount_ctx_ = Context::Background().WithCancel();
  l.unlock();
  if (!tasks_->WaitZeroFor(kStopWait)) platform::Log("stop: background tasks still running");
}

bool App::LoggedIn() { return cfg_->Get().LoggedIn(); }
std::string App::UserID() { return cfg_->Get().UserID; }
std::optional<std::string> App::MyAvatar() { return cfg_->Get().Avatar; }

}  // namespace kelpa::appcore
