/*
 * Drives test users' agents over their pipes. Peer starts an agent in its own home, sends calls
 * whose failures land in lastError or come back as error text, and on destruction ends the agent
 * and detaches the mounts below its home. RegisterAndStart chains the SMS code, registration,
 * session lookup and Start, then polls the agent's config for a device id. PausedAgent freezes an
 * agent with SIGSTOP and sends exactly one SIGCONT, from Resume or from its bound thread.
 * PeerWorld starts peers in order and can befriend each with the first.
 */
#include "testing/peer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>

#include "agent/agent_client.h"
#include "platform/fuse/testing.h"

namespace kp::testing {

Peer::Peer() : agent_(std::make_unique<kelpa::testing::Agent>(home_.path())) {
  // The pipe stays null when the agent is not ready; ready() and every call test it.
  if (agent_->WaitReady()) pipe_ = agent_->Connect();
}

Peer::~Peer() {
  if (agent_) {
    agent_->process().Signal(SIGTERM, 15000);
    agent_->process().Kill();
  }
  // Mounts below the home are detached after the agent has ended, whether or not it ever became
  // ready.
  SweepMounts(home());
}

nlohmann::json Peer::Ok(const std::string& method, const nlohmann::json& params) {
  if (!pipe_) {
    lastError = method + ": no pipe";
    return nullptr;
  }
  nlohmann::json r = pipe_->Call(method, params, 120000);
  // Success needs an object whose ok is exactly true; a non-object, a missing ok or ok false all
  // give null, with the method and the whole reply in lastError.
  if (!r.is_object() || r.value("ok", false) != true) {
    lastError = method + " -> " + r.dump();
    return nullptr;
  }
  return r["result"];
}

std::string Peer::Error(const std::string& method, const nlohmann::json& params) {
  if (!pipe_) return "no pipe";
  nlohmann::json r = pipe_->Call(method, params, 120000);
  if (!r.is_object()) return "no reply";
  // Empty on success; otherwise the reply's error field, or "?" when it has none.
  return r.value("ok", false) ? "" : r.value("error", "?");
}

bool Peer::RegisterAndStart(const RealServer& server, const std::string& username,
                            const std::string& displayName, const std::string& phone) {
  // The registration code is read from the server only after the SMS request, so these calls must
  // stay in this order.
  if (Ok("SendSmsCode", {{"phone", phone}, {"purpose", "register"}}).is_null()) return false;
  if (Ok("Register", {{"username", username}, {"password", username + "-pass"},
                      {"display_name", displayName}, {"phone", phone},
                      {"code", server.LastCode(phone)}})
          .is_null())
    return false;
  id = Ok("SessionState").value("user_id", "");
  if (Ok("Start").is_null()) return false;
  const std::string config = agent_->ConfigDir() + "/config.json";
  // Start returning is not enough: this waits until config.json parses as an object with a
  // non-empty device_id; parsing without exceptions turns a half-written file into a discarded
  // value, which counts as not yet.
  if (!kelpa::testing::WaitUntil(30000, [&] {
        auto j = nlohmann::json::parse(kelpa::testing::ReadFile(config), nullptr, false);
        return j.is_object() && !j.value("device_id", "").empty();
      })) {
    lastError = username + ": the device was never registered: " + Log();
    return false;
  }
  return true;
}

void Peer::StopAgent() {
  // The pipe goes first, so ready() turns false and later calls fail with "no pipe" instead of
  // reaching a dying agent.
  pipe_.reset();
  agent_->process().Signal(SIGTERM, 15000);
  agent_->process().Kill();
}

pid_t Peer::AgentPid() const { return agent_->process().pid(); }

PausedAgent::PausedAgent(Peer& peer) : pid_(peer.AgentPid()) {
  kill(pid_, SIGSTOP);
  // The agent is already stopped when the thread starts; the thread waits at most 10 s on the
  // condition variable and then resumes the agent either way.
  bound_ = std::thread([this] {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [this] { return resumed_.load(); });
    l.unlock();
    Resume();
  });
}

PausedAgent::~PausedAgent() {
  Resume();
  bound_.join();
}

void PausedAgent::Resume() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Exchanging under the mutex lets exactly one SIGCONT out, whether Resume comes from the
    // caller, the destructor or the bound thread.
    if (!resumed_.exchange(true)) kill(pid_, SIGCONT);
  }
  // Waking the bound thread early makes the destructor's join return at once.
  cv_.notify_all();
}

void Peer::UseAsUi() {
  // The UI's client is closed before the environment changes and started again after, so it uses
  // this agent's HOME and XDG folders; at() throws if one is missing.
  kp::Agent().Close();
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
    qputenv(var, QByteArray::fromStdString(agent_->Env().at(var)));
  kp::Agent().EnsureRunning();
}

std::unique_ptr<Peer> StartedPeer(const RealServer& server, const std::string& username,
                                  const std::string& displayName, const std::string& phone,
                                  std::string* error) {
  auto p = std::make_unique<Peer>();
  if (!p->ready()) {
    *error = username + ": the agent did not start";
    return nullptr;
  }
  if (!p->RegisterAndStart(server, username, displayName, phone)) {
    *error = p->lastError;
    return nullptr;
  }
  return p;
}

bool MakeFriends(Peer& asker, Peer& accepter) {
  return !asker.Ok("SendFriendRequest", {{"target_user_id", accepter.id}, {"message", ""}}).is_null() &&
         !accepter.Ok("RespondFriendRequest", {{"requester_user_id", asker.id}, {"accept", true}}).is_null();
}

PeerWorld::PeerWorld(const std::vector<PeerUser>& users, bool friends) {
  for (const PeerUser& u : users) {
    // The first user that fails stops the loop; error keeps its reason and peers_ holds only the
    // users before it.
    std::unique_ptr<Peer> p = StartedPeer(server_, u.username, u.displayName, u.phone, &error);
    if (!p) return;
    peers_.push_back(std::move(p));
  }
  for (size_t i = 1; friends && i < peers_.size(); i++)
    if (!MakeFriends(*peers_[i], *peers_[0])) {
      error = users[i].username + " and " + users[0].username + " did not become friends: " +
              peers_[i]->lastError + peers_[0]->lastError;
      return;
    }
}

PeerWorld::~PeerWorld() {
  // The UI's client closes first; peers are popped from the back so the last started ends first.
  kp::Agent().Close();
  while (!peers_.empty()) peers_.pop_back();
}

void SweepMounts(const std::string& dir) {
  for (const std::string& m : kelpa::platform::fuse::testing::TempHome::mountsBelow(dir))
    umount2(m.c_str(), MNT_DETACH);
}

}  // namespace kp::testing
