// End-to-end helpers for sharing: a kelpa-server on the built-in ports and
// users with real agents driven over their pipes, plus what the tests need
// to look at mounts from outside.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/test_server.h"
#include "tests/support/agent.h"

namespace kelpa::testing {

using nlohmann::json;

// The server on 127.0.0.1:4443 (STUN 4444), where the agents look for it.
std::unique_ptr<TestServer> StartBuiltInServer();

// Detaches every mount below a folder when it goes away, so a failed test
// never leaves one behind (and never walks into a dead one).
class MountSweep {
 public:
  explicit MountSweep(std::string dir) : dir_(std::move(dir)) {}
  ~MountSweep();

 private:
  std::string dir_;
};

// One user: an account on the server and a real agent, logged in.
class Peer {
 public:
  Peer(TestServer& srv, const std::string& username);

  // The whole reply line of a pipe call (null when the agent gave none).
  json Call(const std::string& method, const json& params = json::object(), int timeout_ms = 90000);
  // The result of a call that must succeed.
  json Ok(const std::string& method, const json& params = json::object());
  // The error text of a call (empty when it succeeded).
  std::string Error(const std::string& method, const json& params = json::object());

  // "Start", then waits until the daemon is up; learns the device id and
  // the file-service port.
  bool Start();
  // Ends the agent (SIGTERM) and starts a new one on the same folders;
  // while_stopped runs in between.
  void Restart(const std::function<void()>& while_stopped = nullptr);
  // SIGKILL: the agent vanishes as in a crash.
  void Kill();
  std::string ConfigValue(const std::string& key) const;
  std::string Log() const { return agent_->Log(); }

  const std::string& home() const { return home_.path(); }
  std::string Folder(const std::string& rel) const { return home_.path() + "/" + rel; }
  std::string MountPath(const std::string& rel) const { return home_.path() + "/kelpa/" + rel; }
  const std::string& runtime_dir() const { return runtime_; }

  TestServer::Account acct;
  std::string device_id;
  int fs_port = 0;

 private:
  void Launch();

  TempDir home_;
  MountSweep sweep_{home_.path()};
  std::string runtime_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<PipeClient> pipe_;
  std::string log_tail_;  // what Start matched in
};

void Befriend(Peer& a, Peer& b);
// AddShare of a folder (created when missing); the share id.
std::string AddShare(Peer& owner, const std::string& name, const std::string& folder);
void Grant(Peer& owner, const std::string& share_id, const Peer& friend_, const std::string& perm);

// Runs "/bin/sh -c cmd"; its exit status, or -1 when it had to be killed
// after timeout_ms. Its output goes to *out when given.
int Sh(const std::string& cmd, std::string* out = nullptr, int timeout_ms = 120000);

// How many mounts sit exactly at path.
int MountsAt(const std::string& path);
// A file of size pseudo-random bytes.
void WriteRandomFile(const std::string& path, size_t size, unsigned seed);
// Lower-case hex SHA-256 of a file's bytes.
std::string Sha256File(const std::string& path);
// Whether a TCP connection to the local port is established.
bool EstablishedTo(int port);

// Writes lines on the agent's UNC pipe (then closes the sending side when
// half_close): every line it answered until it closed the connection;
// nullopt when the pipe could not be opened.
std::optional<std::vector<std::string>> UncRequest(const Peer& p, const std::string& lines, bool half_close = false);

// Alice shares her folder "photos" (holding hello.txt, "hello from alice")
// with no grant yet; Bob is her friend. Both agents are started.
class SharePairTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Bob's "MountInfo" of photos.
  json Info();

  std::unique_ptr<TestServer> srv;
  std::unique_ptr<Peer> alice, bob;
  std::string photos;
};

}  // namespace kelpa::testing
