/*
 * Builds the UI's test world and befriends peers with it; userId_ is registered against server_,
 * which is declared earlier and so already exists.
 */
#include "testing/ui_world.h"

#include "agent/agent_client.h"

namespace kp::testing {

UiWorld::UiWorld(const std::string& username, const std::string& displayName, const std::string& phone)
    : userId_(RegisterUiUser(server_, username, displayName, phone)) {}

// The body runs before the members are destroyed, so Agent() closes while agent_ and server_ still
// run.
UiWorld::~UiWorld() { Agent().Close(); }

std::unique_ptr<PeerAgent> UiWorld::Friend(const std::string& username, const std::string& displayName,
                                           const std::string& phone) {
  auto peer = std::make_unique<PeerAgent>();
  peer->RegisterAndStart(server_, username, displayName, phone);
  peer->RequestFriend(userId_);
  Agent().RespondFriendRequest(peer->id, true);
  return peer;
}

}  // namespace kp::testing
