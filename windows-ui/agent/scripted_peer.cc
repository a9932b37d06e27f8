/*
 * Stands in for the agent's pipe in tests. The constructor makes a random token and pipe name,
 * writes them to the endpoint file and starts an accept thread. Each accepted connection gets its
 * own thread, which splits input into lines, records each line under mu_ and writes back what the
 * script returns. Stop must close the listener before joining the threads.
 */
#include "agent/scripted_peer.h"

#include <QtGlobal>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/configdir/configdir.h"

namespace kp::testing {

namespace {
std::string RandomHex(int n) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  // Each digit is chosen by a generator that is seeded once and shared by all calls.
  for (int i = 0; i < n; i++) s += "0123456789abcdef"[rng() % 16];
  return s;
}
}  // namespace

void WriteEndpointFile(const std::string& text) {
  std::string dir = kelpa::platform::RoamingAppDataDir().value() + "/kelpa";
  // Without the folder the test would only see an agent that never answers.
  if (auto made = kelpa::platform::MakeDirs(dir); !made.ok()) qFatal("endpoint folder: %s", made.message().c_str());
  std::ofstream(dir + "/agent.endpoint", std::ios::binary | std::ios::trunc) << text;
}

std::string ScriptedPeer::Ok(const std::string& result) {
  // The reply id is always 1, whatever id the request carried.
  if (result.empty()) return "{\"id\":1,\"ok\":true}\n";
  return "{\"id\":1,\"ok\":true,\"result\":" + result + "}\n";
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  token_ = RandomHex(48);
  // Only the first 16 token digits go into the pipe name. The full 48-digit token goes into the
  // endpoint file.
  pipe_ = "\\\\.\\pipe\\kelpa-agent-" + token_.substr(0, 16);
  std::string escaped;
  // Backslashes are doubled so the pipe name remains valid inside the JSON string written to the
  // endpoint file.
  for (char c : pipe_) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  WriteEndpointFile("{\"pipe\":\"" + escaped + "\",\"token\":\"" + token_ + "\"}");
  Listen();
}

ScriptedPeer::~ScriptedPeer() { Stop(); }

void ScriptedPeer::Listen() {
  listener_ = std::move(kelpa::platform::PipeListener::Listen(pipe_)).value();
  acceptor_ = std::thread(&ScriptedPeer::AcceptLoop, this, listener_.get());
}

void ScriptedPeer::Restart() {
  Stop();
  Listen();
}

// The listener is closed first, because the accept loop only returns when Accept fails. That is
// also what lets the join below finish.
void ScriptedPeer::Stop() {
  if (listener_) listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->Shutdown();
  }
  // Joined outside the lock, since each Serve thread takes mu_ to record its lines.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> g(mu_);
  conns_.clear();
  listener_.reset();
}

void ScriptedPeer::AcceptLoop(kelpa::platform::PipeListener* l) {
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) return;
    std::shared_ptr<kelpa::platform::PipeConn> conn(std::move(c).value());
    std::lock_guard<std::mutex> g(mu_);
    // Never reset, so the count includes connections accepted before a Restart.
    connections_++;
    conns_.push_back(conn);
    threads_.emplace_back(&ScriptedPeer::Serve, this, conn);
  }
}

void ScriptedPeer::Serve(std::shared_ptr<kelpa::platform::PipeConn> c) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      auto n = c->Read(chunk, sizeof chunk);
      if (!n.ok()) return;
      buf.append(chunk, *n);
    }
    // Bytes after the newline stay in buf for the next request.
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the script runs, so a client that has received its answer will find its
      // request in Lines().
      lines_.push_back(line);
    }
    PeerReply r = script_(line);
    if (!r.bytes.empty() && !c->WriteAll(r.bytes).ok()) return;
    if (r.close) {
      c->Shutdown();
      return;
    }
  }
}

std::vector<std::string> ScriptedPeer::Lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

int ScriptedPeer::Connections() {
  std::lock_guard<std::mutex> g(mu_);
  return connections_;
}

}  // namespace kp::testing
