// Another user's real kelpa-agent in a home of its own, driven over its
// pipe, beside the agent of the UI under test.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "tests/support/agent.h"

namespace kp::testing {

class PeerAgent {
 public:
  PeerAgent();
  ~PeerAgent();

  // The result of a call that must succeed; anything else ends the test
  // binary with the reply.
  nlohmann::json Ok(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // Registers username (code from the server's outbox), starts the agent
  // and returns the new user id.
  std::string RegisterAndStart(const RealServer& server, const std::string& username,
                               const std::string& displayName, const std::string& phone);
  // Asks `to` to be friends; `to` accepts through its own call.
  void RequestFriend(const std::string& toUserId);
  // The bodies of a conversation's messages, in order.
  std::vector<std::string> Bodies(const std::string& key);
  std::vector<nlohmann::json> Groups();

 private:
  kelpa::testing::TempDir home_;
  kelpa::testing::Agent agent_;
  std::unique_ptr<kelpa::testing::PipeClient> pipe_;
};

}  // namespace kp::testing
