// Another user's real kelpa-agent beside the agent of the UI under test: a
// Peer whose calls must succeed (anything else ends the test binary with
// the reply), for tests that only drive it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/peer.h"

namespace kp::testing {

class PeerAgent : public Peer {
 public:
  PeerAgent();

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
};

}  // namespace kp::testing
