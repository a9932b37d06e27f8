#include "testing/ui_world.h"

#include "agent/agent_client.h"

namespace kp::testing {

UiWorld::UiWorld(const std::string& username, const std::string& displayName, const std::string& phone)
    : userId_(RegisterUiUser(server_, username, displayName, phone)) {}

UiWorld::~UiWorld() { Agent().Close(); }

}  // namespace kp::testing
