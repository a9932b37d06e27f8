/*
 * Starts a kelpa-agent child under a home folder of its own and talks to it over its local pipe as
 * newline-terminated JSON. Agent builds the child's environment and spawns it through Process.
 * WaitReady polls the endpoint file for the pipe name and token, and only after that can Connect
 * dial the pipe and hand out a PipeClient that already carries the token. PipeClient keeps unread
 * bytes in buf_ between ReadLine calls, so a line split across reads still comes out whole.
 */
#include "tests/support/agent.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kelpa::testing {

bool PipeClient::Send(const std::string& line) { return conn_->WriteAll(line).ok(); }

std::optional<std::string> PipeClient::ReadLine(int timeout_ms) {
  // The deadline is fixed once, so repeated polls and partial reads all share one timeout_ms
  // budget.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A line already buffered from an earlier read is returned without touching the connection;
    // bytes after the newline stay in buf_ for the next call.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{conn_->fd(), POLLIN, 0};
    // A poll timeout or interruption just loops back, and the deadline check above ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    auto n = conn_->Read(tmp, sizeof tmp);
    // A failed read gives nullopt, just as a timeout does.
    if (!n.ok()) return std::nullopt;
    buf_.append(tmp, *n);
  }
}

nlohmann::json PipeClient::Call(const std::string& method, const nlohmann::json& params, int timeout_ms) {
  // Ids count up from 1 for each client, so the first Call on a fresh connection sends id 1.
  nlohmann::json req = {{"id", next_id_++}, {"method", method}, {"params", params}, {"token", token_}};
  if (!Send(req.dump() + "\n")) return nullptr;
  auto line = ReadLine(timeout_ms);
  if (!line) return nullptr;
  // Parsing without exceptions turns a malformed reply into a discarded JSON value instead of a
  // throw; a failed send or a timeout returns null.
  return nlohmann::json::parse(*line, nullptr, false);
}

Agent::Agent(const std::string& home, std::vector<std::string> args, std::map<std::string, std::string> env,
             long open_files)
    : home_(home) {
  env_ = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_RUNTIME_DIR", home + "/run"}};
  // Caller entries are applied after the defaults, so they can override HOME or the XDG folders.
  for (auto& [k, v] : env) env_[k] = v;
  // Each adjacent pair is checked and the last -profile or --profile pair wins; a flag at the very
  // end with no value is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-profile" || args[i] == "--profile") profile_ = args[i + 1];
  }
  // A steady-clock stamp in the name gives a restarted agent on the same home a new log file.
  log_ = home + "/agent-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log";
  // A benchmark may run another build of the agent side by side with this one.
  const char* other = getenv("KELPA_AGENT_BIN");
  // An empty KELPA_AGENT_BIN counts as unset.
  std::vector<std::string> argv = {other && *other ? other : BinDir() + "/kelpa-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<Process>(argv, env_, log_, open_files);
}

// The agent gets up to 15 s to exit on SIGTERM; Process's destructor then kills it if it is still
// running.
Agent::~Agent() { proc_->Signal(SIGTERM, 15000); }

std::string Agent::ConfigDir() const {
  std::string d = env_.at("XDG_CONFIG_HOME") + "/kelpa";
  if (!profile_.empty()) d += "/profiles/" + profile_;
  return d;
}

bool Agent::WaitReady(int timeout_ms) {
  bool ok = WaitUntil(timeout_ms, [&] {
    auto j = nlohmann::json::parse(ReadFile(EndpointPath()), nullptr, false);
    if (!j.is_object() || !j.contains("pipe")) return false;
    pipe_ = j["pipe"];
    token_ = j["token"];
    // The pipe's folder comes from the process-wide XDG_RUNTIME_DIR, so the variable is pointed at
    // this agent's runtime folder for the dial and then restored; an originally empty value is
    // restored as unset.
    std::string saved = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", env_.at("XDG_RUNTIME_DIR").c_str(), 1);
    // Ready means the endpoint parses with a pipe name and a dial succeeds; the probe connection
    // is dropped at once.
    bool up = platform::DialPipe(pipe_).ok();
    if (saved.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    return up;
  });
  return ok;
}

std::unique_ptr<PipeClient> Agent::Connect() {
  // The pipe's folder comes from the environment, which is the process's:
  // two threads dialling at once must not restore it under each other.
  static std::mutex envMu;
  std::lock_guard<std::mutex> lock(envMu);
  std::string saved = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", env_.at("XDG_RUNTIME_DIR").c_str(), 1);
  auto c = platform::DialPipe(pipe_);
  if (saved.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  if (!c.ok()) return nullptr;
  auto pc = std::make_unique<PipeClient>(std::move(*c));
  pc->SetToken(token_);
  return pc;
}

}  // namespace kelpa::testing
