// A user of the UI tests: a real kelpa-agent in a home of its own, driven
// over its pipe, that the UI's agent client can also be pointed at. Mounts
// left below its home are detached when it goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "tests/support/agent.h"

namespace kp::testing {

class Peer {
 public:
  Peer();  // starts the agent and connects; check ready()
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ready() const { return pipe_ != nullptr; }
  // The result of a call that must succeed; null on failure, with the reply
  // in lastError.
  nlohmann::json Ok(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The agent's error text, empty when the call succeeded.
  std::string Error(const std::string& method, const nlohmann::json& params = nlohmann::json::object());

  // Registers (code from the server's outbox), then "Start" and waits until
  // the daemon registered the device. False with lastError set on failure.
  bool RegisterAndStart(const RealServer& server, const std::string& username,
                        const std::string& displayName, const std::string& phone);
  // Ends the agent (SIGTERM); its device goes offline.
  void StopAgent();

  // The agent's process id.
  pid_t AgentPid() const;

  // Points this process's per-user folders and kp::Agent() at this user.
  void UseAsUi();

  const std::string& home() const { return home_.path(); }
  std::string MountPath(const std::string& rel) const { return home() + "/kelpa/" + rel; }
  std::string Log() const { return agent_->Log(); }

  std::string id, lastError;

 private:
  kelpa::testing::TempDir home_;
  std::unique_ptr<kelpa::testing::Agent> agent_;
  std::unique_ptr<kelpa::testing::PipeClient> pipe_;
};

// Stops a peer's agent (SIGSTOP), so that every call to it waits, until
// Resume; a thread of its own resumes it after 10 s at the latest, so that a
// caller stuck on it (a UI thread) comes back and the test can tell.
class PausedAgent {
 public:
  explicit PausedAgent(Peer& peer);
  ~PausedAgent();  // resumes
  PausedAgent(const PausedAgent&) = delete;
  PausedAgent& operator=(const PausedAgent&) = delete;

  void Resume();
  // True once the agent runs again, by Resume or by the bound.
  bool Resumed() const { return resumed_; }

 private:
  pid_t pid_;
  std::atomic<bool> resumed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread bound_;
};

// A new user whose agent is registered and started; null on failure, with
// the reason in *error.
std::unique_ptr<Peer> StartedPeer(const RealServer& server, const std::string& username,
                                  const std::string& displayName, const std::string& phone,
                                  std::string* error);

// asker sends a friend request, accepter accepts it; false when a call failed.
bool MakeFriends(Peer& asker, Peer& accepter);

// One user of a PeerWorld.
struct PeerUser {
  std::string username, displayName, phone;
};

// A real kelpa-server and a started Peer for each user, in order; with
// friends, each user after the first has asked the first to be friends and
// been accepted. Check error.
class PeerWorld {
 public:
  PeerWorld(const std::vector<PeerUser>& users, bool friends);
  // Closes the UI's client, then ends the peers, the last first (each ends
  // its agent and detaches what is left below its home), and the server.
  ~PeerWorld();
  PeerWorld(const PeerWorld&) = delete;
  PeerWorld& operator=(const PeerWorld&) = delete;

  const RealServer& server() const { return server_; }
  // The peer of users[i]; null when it did not start.
  Peer* peer(size_t i) const { return i < peers_.size() ? peers_[i].get() : nullptr; }

  std::string error;  // empty when all went well

 private:
  RealServer server_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Detaches every mount below dir without entering it.
void SweepMounts(const std::string& dir);

}  // namespace kp::testing
