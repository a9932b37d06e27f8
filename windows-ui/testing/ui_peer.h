// Another user beside the UI's own in Tovari tests: a real kelpa-agent in a
// home of its own, registered on the test's kelpa-server and driven over
// its pipe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent_fixture.h"
#include "tests/support/agent.h"

namespace kp::testing {

class UiPeer {
 public:
  // Starts the agent and registers username with display name and phone.
  UiPeer(const RealServer& server, const std::string& username, const std::string& displayName,
         const std::string& phone);
  // Ends the agent, then detaches anything it left mounted.
  ~UiPeer();

  // The result of a call that must succeed; a failure ends the test binary.
  nlohmann::json Ok(const std::string& method,
                    const nlohmann::json& params = nlohmann::json::object());
  // "Start", then waits (bounded) until the daemon is up, so that friends
  // see this user's shares as online.
  void StartDaemon();
  // A folder in this user's home, made when missing.
  std::string Folder(const std::string& rel) const;

  std::string id, username;

 private:
  kelpa::testing::TempDir home_;
  kelpa::testing::Agent agent_;
  std::unique_ptr<kelpa::testing::PipeClient> pipe_;
};

// The UI's own side: private folders, a kelpa-server and the UI's agent
// with a user registered through kp::Agent(). Gone in the reverse order,
// after the UI's link to the agent is closed.
class UiWorld {
 public:
  UiWorld(const std::string& username, const std::string& displayName, const std::string& phone);
  ~UiWorld();
  const std::string& home() const { return home_; }  // the UI user's HOME

  TempUser user;
  RealServer server;
  RealAgent agent;
  std::string id;  // the UI user's id

 private:
  std::string home_;
};
// peer asks the UI's user, who accepts through kp::Agent().
void BefriendUiUser(UiPeer& peer, const std::string& uiUserId);

// Detaches every mount below dir without entering it.
void SweepMountsBelow(const std::string& dir);
// How many mounts lie below dir.
int MountsBelow(const std::string& dir);

}  // namespace kp::testing
