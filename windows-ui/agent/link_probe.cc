// A minimal UI for the link tests that need their own program folder: finds
// or starts the agent, then obeys commands on standard input.
#include <iostream>
#include <string>

#include "agent/agent_client.h"

int main() {
  kp::AgentClient client;
  try {
    client.EnsureRunning();
    std::cout << "running " << client.StartedAgent() << " " << client.AgentPid() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "error " << client.StartedAgent() << " " << client.AgentPid() << " " << e.what()
              << std::endl;
  }
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "session") {
      try {
        std::cout << "session " << client.SessionState().logged_in << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
      }
    } else if (cmd == "close") {
      client.Close();
      std::cout << "closed" << std::endl;
    }
  }
  return 0;
}
