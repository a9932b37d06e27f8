// kelpa-agent after its user's per-user key (user.key) is gone: the device
// key sealed under it is kept aside, and the profile begins again as a new
// device against a real kelpa-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

TEST(LostKeyTest, AgentStartsLoggedOutAsANewDeviceAndKeepsTheOldKey) {
  auto srv = StartBuiltInServer();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  User u;
  ASSERT_TRUE(u.RegisterAndStart(**srv, "lostkey").ok());
  const std::string dir = u.agent().ConfigDir();
  const std::string old_key = ReadFile(dir + "/device.key");
  const std::string old_device = u.ConfigFile().value("device_id", "");
  ASSERT_FALSE(old_key.empty());

  ASSERT_EQ(unlink((u.home() + "/.local/share/kelpa/user.key").c_str()), 0);
  ASSERT_TRUE(u.RestartAgent()) << u.agent().Log();
  EXPECT_NE(u.agent().Log().find("device key cannot be opened"), std::string::npos) << u.agent().Log();
  auto state = u.Ok("SessionState");
  EXPECT_EQ(state.value("logged_in", true), false) << state.dump();
  EXPECT_EQ(u.ConfigFile().value("device_id", "x"), "");
  EXPECT_EQ(ReadFile(dir + "/device.key.unreadable"), old_key);
  const std::string new_key = ReadFile(dir + "/device.key");
  EXPECT_FALSE(new_key.empty());
  EXPECT_NE(new_key, old_key);

  // The next login registers this device anew.
  ASSERT_TRUE(u.Login().ok());
  u.Ok("Start");
  std::string device;
  EXPECT_TRUE(WaitUntil(20000, [&] { return !(device = u.ConfigFile().value("device_id", "")).empty(); }))
      << "the device was not registered again within 20 s: " << u.agent().Log();
  EXPECT_NE(device, old_device);

  // And it stays that device: the next start opens its key and session.
  ASSERT_TRUE(u.RestartAgent()) << u.agent().Log();
  EXPECT_EQ(u.Ok("SessionState").value("logged_in", false), true);
  EXPECT_EQ(u.ConfigFile().value("device_id", ""), device);
  EXPECT_EQ(ReadFile(dir + "/device.key"), new_key);
  EXPECT_EQ(access((dir + "/device.key.unreadable-2").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kelpa::testing
