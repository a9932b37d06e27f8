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
#include "tests/support/e2e.h"

namespace kelpa::testing {

using nlohmann::json;

// Detaches every mount below a folder, so a failed test never leaves one
// behind (and never walks into a dead one).
void SweepMounts(const std::string& dir);

// A user whose agent also shares and mounts: the daemon's device and port,
// the user's folders, and no mount left behind when it goes away.
class Peer : public User {
 public:
  // A new account, registered through the agent.
  Peer(TestServer& srv, const std::string& username);
  // Ends the agent, then detaches what it left mounted.
  ~Peer();

  // The error text of a call, empty when it succeeded; mounts may take
  // long, so each call gets a connection and two minutes of its own.
  std::string Error(const std::string& method, const json& params = json::object());

  // "Start", then waits until the daemon is up; learns the device id and
  // the file-service port.
  bool Start();
  // Ends the agent (SIGTERM), runs while_stopped, starts a new agent.
  void Restart(const std::function<void()>& while_stopped);
  // SIGKILL: the agent vanishes as in a crash.
  void Kill() { agent().process().Kill(); }
  std::string Log() { return agent().Log(); }

  std::string Folder(const std::string& rel) const { return home() + "/" + rel; }
  std::string MountPath(const std::string& rel) const { return home() + "/kelpa/" + rel; }
  std::string RuntimeDir() { return agent().Env().at("XDG_RUNTIME_DIR"); }

  std::string device_id;
  int fs_port = 0;
};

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
std::optional<std::vector<std::string>> UncRequest(Peer& p, const std::string& lines, bool half_close = false);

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

// The same with Bob's read-write mount of photos at Z: in place.
class MountedShareTest : public SharePairTest {
 protected:
  void SetUp() override;

  std::string z;      // Bob's mount
  std::string owner;  // Alice's folder behind it
};

}  // namespace kelpa::testing
