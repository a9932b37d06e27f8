// End-to-end helpers: a kelpa-server on the agent's built-in address and
// users, each a real kelpa-agent in a home of its own, driven over its pipe.
// Everything here needs a private network namespace (the ports are fixed).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server/testing/test_server.h"
#include "tests/support/agent.h"

namespace kelpa::testing {

// A server on 127.0.0.1:4443 (STUN 4444), where agents look for it.
Result<std::unique_ptr<TestServer>> StartBuiltInServer(const std::string& data_dir = "",
                                                       std::vector<std::string> args = {});

class User {
 public:
  User();
  ~User();

  // Ends the agent (SIGTERM) and starts a new one on the same home, at
  // that limit of open files when one is given.
  bool RestartAgent(long open_files = 0);
  // A new connection to the agent's pipe.
  std::unique_ptr<PipeClient> Connect() { return agent_->Connect(); }

  // The reply line as the agent wrote it.
  std::string Raw(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The whole reply line, parsed.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The result of a call that must succeed (a failure is a test failure
  // and gives null).
  nlohmann::json Ok(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The error text of a call that must fail.
  std::string Err(const std::string& method, const nlohmann::json& params = nlohmann::json::object());

  // SendSmsCode, the code from the server's outbox, Register; then the
  // user id from SessionState.
  Status Register(TestServer& srv, const std::string& username);
  // Register, then Start and wait until the daemon registered the device.
  Status RegisterAndStart(TestServer& srv, const std::string& username);
  Status Login();

  // config.json as the agent last saved it.
  nlohmann::json ConfigFile() const;
  std::string ConfigPath() const { return agent_->ConfigDir() + "/config.json"; }
  Agent& agent() { return *agent_; }
  const std::string& home() const { return home_.path(); }

  std::string id, username, password, phone;

 private:
  TempDir home_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<PipeClient> pipe_;
};

// A pipe connection of a user's agent that sent "SubscribeMessages".
class Subscriber {
 public:
  explicit Subscriber(User& u);

  // The next event line as written; nullopt after timeout_ms.
  std::optional<std::string> Next(int timeout_ms = 20000);
  // The data of the next n events, fewer when one takes longer than
  // timeout_ms to come.
  std::vector<nlohmann::json> Take(size_t n, int timeout_ms = 20000);
  // Whether no event comes within ms.
  bool Quiet(int ms);

  const std::vector<std::string>& lines() const { return lines_; }     // all so far
  const std::vector<nlohmann::json>& events() const { return events_; }  // their data

 private:
  std::unique_ptr<PipeClient> pipe_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> events_;
};

// a asks b, b accepts.
void MakeFriends(User& a, User& b);

}  // namespace kelpa::testing
