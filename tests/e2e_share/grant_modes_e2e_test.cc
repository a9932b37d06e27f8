// What a mount shows of the grant behind it: file modes without write bits
// while the grant is read-only, following the grant as the access ticket is
// refreshed. The mount is the agent's own mount code run in this process (so
// that its ticket can be refreshed every few hundred milliseconds instead of
// every 4 minutes), over a real FUSE mount of a real owner's agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop/internal/connect/connect.h"
#include "platform/fuse/testing.h"
#include "shared/identity/keypair.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

class GrantModesE2ETest : public SharePairTest {
 protected:
  // A second session of bob's and a second device of his, in this process.
  std::shared_ptr<control::Client> BobClient() {
    auto ch = srv->Channel();
    grpc::ClientContext login;
    v1::LoginRequest r;
    r.set_username(bob->username);
    r.set_password(bob->password);
    v1::AuthResponse session;
    grpc::Status s = v1::AuthService::NewStub(ch)->Login(&login, r, &session);
    EXPECT_TRUE(s.ok()) << s.error_message();

    grpc::ClientContext reg;
    Authorize(reg, session.token());
    v1::RegisterDeviceRequest d;
    d.set_device_name("bob-laptop");
    d.set_ed25519_pubkey(key.Public);
    d.set_platform("linux");
    v1::RegisterDeviceResponse device;
    s = v1::AuthService::NewStub(ch)->RegisterDevice(&reg, d, &device);
    EXPECT_TRUE(s.ok()) << s.error_message();
    deviceId = device.device_id();

    auto cfg = std::make_shared<config::Config>(home.path() + "/config.json");
    cfg->Set([&](config::ConfigData& c) {
      c.ServerAddr = srv->addr();
      c.UserID = session.user_id();
      c.Token = session.token();
    });
    auto client = control::Client::Dial(cfg);
    EXPECT_TRUE(client.ok()) << client.status().message();
    return client.ok() ? *client : nullptr;
  }

  // The mode of a path below the mount, as a fresh stat shows it; 0 when
  // it cannot be read.
  mode_t Mode(const std::string& rel) {
    struct stat st;
    return ::stat((mnt + rel).c_str(), &st) == 0 ? st.st_mode : 0;
  }
  // Waits (up to 30 s: the refresh, then the kernel's attribute cache)
  // until the folder and hello.txt show these modes.
  bool ShowsModes(mode_t dir, mode_t file) {
    return WaitUntil(30000, [&] { return Mode("") == dir && Mode("/hello.txt") == file; });
  }
  // The mode columns of ls -l for the folder itself, then for its entries.
  std::string LsModes() {
    std::string out;
    if (Sh("ls -ld " + mnt + " && ls -l " + mnt + " | grep -v '^total'", &out) != 0) return "ls failed: " + out;
    std::string modes;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      modes += out.substr(at, std::min<size_t>(10, end - at)) + " ";
      at = end + 1;
    }
    return modes;
  }

  platform::fuse::testing::TempHome home;  // the mount's ~/kelpa/Z
  identity::KeyPair key = *identity::Generate();
  std::string deviceId;
  std::string mnt = home.path() + "/kelpa/Z";
};

TEST_F(GrantModesE2ETest, WriteBitsFollowTheGrantWithoutARemount) {
  std::filesystem::permissions(alice->Folder("photos"), std::filesystem::perms(0755));
  std::filesystem::permissions(alice->Folder("photos/hello.txt"), std::filesystem::perms(0644));
  Grant(*alice, photos, *bob, "ro");
  auto ctrl = BobClient();
  ASSERT_TRUE(ctrl);
  auto cert = tlsutil::CertFromKey(key);
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  connect::Timings quick;
  quick.refresh = std::chrono::milliseconds(300);
  auto stop = connect::MountShare(Context::Background(), ctrl, deviceId, photos, "Z:", *cert, {}, nullptr, quick);
  ASSERT_TRUE(stop.ok()) << stop.status().message();

  // Read-only from the start, for lookups and listings alike.
  EXPECT_EQ(Mode(""), S_IFDIR | 0555);
  EXPECT_EQ(Mode("/hello.txt"), S_IFREG | 0444);
  EXPECT_EQ(LsModes(), "dr-xr-xr-x -r--r--r-- ");

  // Switched to read-write: the owner's write bits come back on the same
  // mount.
  Grant(*alice, photos, *bob, "rw");
  EXPECT_TRUE(ShowsModes(S_IFDIR | 0755, S_IFREG | 0644)) << std::oct << Mode("") << " " << Mode("/hello.txt");
  EXPECT_EQ(LsModes(), "drwxr-xr-x -rw-r--r-- ");

  // And back to read-only.
  Grant(*alice, photos, *bob, "ro");
  EXPECT_TRUE(ShowsModes(S_IFDIR | 0555, S_IFREG | 0444)) << std::oct << Mode("") << " " << Mode("/hello.txt");
  EXPECT_EQ(LsModes(), "dr-xr-xr-x -r--r--r-- ");

  (*stop)();
  EXPECT_TRUE(platform::fuse::testing::WaitMounted(mnt, false));
}

}  // namespace
}  // namespace kelpa::testing
