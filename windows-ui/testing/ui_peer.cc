/*
 * Sets up users for UI tests whose failures end the binary. UiPeer starts its own agent, hands the
 * pipe the agent's token and registers through it, while UiWorld registers the UI's own user
 * through kp::Agent(). Each ends its agent when it goes and detaches every mount left below its
 * folders. BefriendUiUser joins the two sides, and MountsBelow lets tests count what is still
 * mounted.
 */
#include "testing/ui_peer.h"

#include <signal.h>
#include <sys/mount.h>

#include <QtGlobal>
#include <filesystem>

#include "agent/agent_client.h"
#include "platform/fuse/testing.h"
#include "tests/support/process.h"

namespace kp::testing {

UiPeer::UiPeer(const RealServer& server, const std::string& name, const std::string& displayName,
               const std::string& phone)
    : username(name), agent_(home_.path()) {
  if (!agent_.WaitReady()) qFatal("the agent of %s did not start", name.c_str());
  pipe_ = agent_.Connect();
  // The token is set before the first call, so every call below carries it.
  pipe_->SetToken(agent_.token());
  Ok("SendSmsCode", {{"phone", phone}, {"purpose", "register"}});
  // The code is the one the server recorded for this phone after SendSmsCode, so that call must
  // come first.
  Ok("Register", {{"username", name},
                  {"password", name + "-pass"},
                  {"display_name", displayName},
                  {"phone", phone},
                  {"code", server.LastCode(phone)}});
  id = Ok("SessionState")["user_id"];
}

UiPeer::~UiPeer() {
  agent_.process().Signal(SIGTERM, 15000);
  agent_.process().Kill();
  SweepMountsBelow(home_.path());
}

nlohmann::json UiPeer::Ok(const std::string& method, const nlohmann::json& params) {
  nlohmann::json r = pipe_->Call(method, params, 120000);
  // Only ok exactly true passes; anything else ends the process naming the method, the user and
  // the reply.
  if (!r.is_object() || r.value("ok", false) != true)
    qFatal("%s of %s -> %s", method.c_str(), username.c_str(), r.dump().c_str());
  return r["result"];
}

void UiPeer::StartDaemon() {
  // Only log text written after this offset counts, so a "daemon up:" line from an earlier Start
  // cannot end the wait.
  const size_t seen = agent_.Log().size();
  Ok("Start");
  if (!kelpa::testing::WaitUntil(30000, [&] {
        return agent_.Log().find("daemon up:", seen) != std::string::npos;
      }))
    qFatal("the daemon of %s did not come up: %s", username.c_str(), agent_.Log().c_str());
}

std::string UiPeer::Folder(const std::string& rel) const {
  std::string path = home_.path() + "/" + rel;
  // Missing parents are created too, and an existing folder is no error.
  std::filesystem::create_directories(path);
  return path;
}

UiWorld::UiWorld(const std::string& username, const std::string& displayName,
                 const std::string& phone)
    : home_(user.root() + "/home") {
  kp::Agent().EnsureRunning();
  kp::Agent().SendSmsCode(phone, "register");
  kp::Agent().Register(username, username + "-pass", displayName, phone, server.LastCode(phone));
  id = kp::Agent().SessionState().user_id;
}

UiWorld::~UiWorld() {
  // The client is closed before the agent is terminated, so it stops using the agent before it
  // goes.
  kp::Agent().Close();
  agent.Terminate();
  // Nothing the agent mounted may outlive the test, nor be walked into
  // when the folders go.
  SweepMountsBelow(user.root());
}

void BefriendUiUser(UiPeer& peer, const std::string& uiUserId) {
  peer.Ok("SendFriendRequest", {{"target_user_id", uiUserId}, {"message", ""}});
  // The peer's request is sent first, since the UI's user can only accept a pending one.
  kp::Agent().RespondFriendRequest(peer.id, true);
}

void SweepMountsBelow(const std::string& dir) {
  for (const std::string& m : kelpa::platform::fuse::testing::TempHome::mountsBelow(dir))
    ::umount2(m.c_str(), MNT_DETACH);
}

int MountsBelow(const std::string& dir) {
  return static_cast<int>(kelpa::platform::fuse::testing::TempHome::mountsBelow(dir).size());
}

}  // namespace kp::testing
