// Test support: a real kelpa-agent process with its own home, configuration
// and runtime folders, and a line client for its UI pipe.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/localpipe/localpipe.h"
#include "tests/support/process.h"

namespace kelpa::testing {

// One connection to an agent's pipe, speaking JSON lines.
class PipeClient {
 public:
  explicit PipeClient(std::unique_ptr<platform::PipeConn> conn) : conn_(std::move(conn)) {}
  bool Send(const std::string& line);
  // The next line without its "\n"; nullopt at the end or after timeout_ms.
  std::optional<std::string> ReadLine(int timeout_ms = 30000);
  // Sends {"id","method","params","token"} and parses the reply line.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      int timeout_ms = 60000);
  void SetToken(std::string t) { token_ = std::move(t); }
  platform::PipeConn& conn() { return *conn_; }

 private:
  std::unique_ptr<platform::PipeConn> conn_;
  std::string buf_;
  std::string token_;
  int64_t next_id_ = 1;
};

class Agent {
 public:
  // home holds the agent's HOME; its config lives in home/.config/kelpa.
  // With open_files, it runs at that limit of open files. KELPA_AGENT_BIN
  // in the environment names another build of the agent to run.
  explicit Agent(const std::string& home, std::vector<std::string> args = {},
                 std::map<std::string, std::string> env = {}, long open_files = 0);
  ~Agent();

  // Waits for agent.endpoint and the pipe; false when the agent never got there.
  bool WaitReady(int timeout_ms = 15000);
  std::string ConfigDir() const;  // the folder of config.json and agent.endpoint
  std::string EndpointPath() const { return ConfigDir() + "/agent.endpoint"; }
  const std::string& pipe() const { return pipe_; }
  const std::string& token() const { return token_; }
  std::unique_ptr<PipeClient> Connect();
  Process& process() { return *proc_; }
  std::string Log() const { return ReadFile(log_); }
  std::map<std::string, std::string> Env() const { return env_; }

 private:
  std::string home_, profile_, log_, pipe_, token_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kelpa::testing
