// The UI's side of an end-to-end test: a private user folder, a real
// kelpa-server and the UI's own agent, logged in as a new user through the
// UI's client. Run the test in its own network namespace.
#pragma once

#include <memory>
#include <string>

#include "agent/agent_fixture.h"
#include "testing/peer_agent.h"

namespace kp::testing {

class UiWorld {
 public:
  UiWorld(const std::string& username, const std::string& displayName, const std::string& phone);
  // Closes the UI's client, then ends the agent, the server and the folder.
  ~UiWorld();
  UiWorld(const UiWorld&) = delete;
  UiWorld& operator=(const UiWorld&) = delete;

  const RealServer& server() const { return server_; }
  const std::string& root() const { return user_.root(); }
  const std::string& userId() const { return userId_; }

  // Another user, registered and started, who asks the UI's user to be
  // friends; the UI's user accepts.
  std::unique_ptr<PeerAgent> Friend(const std::string& username, const std::string& displayName,
                                    const std::string& phone);

 private:
  TempUser user_;
  RealServer server_;
  RealAgent agent_;
  std::string userId_;  // after the agent: registered through it
};

}  // namespace kp::testing
