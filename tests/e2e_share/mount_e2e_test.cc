// A friend's share mounted through real FUSE mounts: two real agents, one
// owning the folder and one mounting it, driven over their pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "server/tests/sql.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

class MountE2ETest : public SharePairTest {
 protected:
  std::string MountZ() { return bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}); }

  // ls, cat, cp both ways with checksums, mkdir, mv, truncate, rm, rmdir
  // and df through the mount at mnt.
  void EverydayFileWork(const std::string& mnt) {
    const std::string owner = alice->Folder("photos"), local = bob->Folder("local");
    fs::create_directories(local);
    WriteRandomFile(owner + "/big.bin", 100 << 20, 1);
    WriteRandomFile(local + "/up.bin", 100 << 20, 2);
    std::string out;

    ASSERT_EQ(Sh("ls -la " + mnt, &out), 0) << out;
    EXPECT_NE(out.find("hello.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("big.bin"), std::string::npos) << out;
    ASSERT_EQ(Sh("cat " + mnt + "/hello.txt", &out), 0) << out;
    EXPECT_EQ(out, "hello from alice");

    ASSERT_EQ(Sh("cp " + mnt + "/big.bin " + local + "/down.bin", &out), 0) << out;
    EXPECT_EQ(Sha256File(local + "/down.bin"), Sha256File(owner + "/big.bin"));
    ASSERT_EQ(Sh("cp " + local + "/up.bin " + mnt + "/up.bin", &out), 0) << out;
    EXPECT_EQ(Sha256File(owner + "/up.bin"), Sha256File(local + "/up.bin"));

    struct Step {
      std::string cmd;
      std::function<bool()> done;  // what the owner's folder shows afterwards
    };
    const Step steps[] = {
        {"mkdir " + mnt + "/album", [&] { return fs::is_directory(owner + "/album"); }},
        {"mv " + mnt + "/hello.txt " + mnt + "/album/hi.txt",
         [&] { return !fs::exists(owner + "/hello.txt") && ReadFile(owner + "/album/hi.txt") == "hello from alice"; }},
        {"truncate -s 5 " + mnt + "/album/hi.txt", [&] { return ReadFile(owner + "/album/hi.txt") == "hello"; }},
        {"truncate -s 8 " + mnt + "/album/hi.txt",
         [&] { return ReadFile(owner + "/album/hi.txt") == std::string("hello\0\0\0", 8); }},
        {"rm " + mnt + "/album/hi.txt " + mnt + "/big.bin", [&] { return !fs::exists(owner + "/album/hi.txt"); }},
        {"rmdir " + mnt + "/album", [&] { return !fs::exists(owner + "/album"); }},
        {"test \"$(cat " + mnt + "/up.bin | wc -c)\" = 104857600", [] { return true; }},
    };
    for (const Step& s : steps) {
      EXPECT_EQ(Sh(s.cmd, &out), 0) << s.cmd << ": " << out;
      EXPECT_TRUE(s.done()) << s.cmd;
    }
    ASSERT_EQ(Sh("df -P " + mnt, &out), 0) << out;
    EXPECT_NE(out.find(mnt), std::string::npos) << out;
  }

};

TEST_F(MountE2ETest, DriveMountDoesEverydayFileWorkDirectly) {
  Grant(*alice, photos, *bob, "rw");
  // A drive whose folder is in use fails, and the share is not left marked.
  fs::create_directories(bob->MountPath("Y"));
  std::ofstream(bob->MountPath("Y/taken")) << "x";
  EXPECT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Y:"}}),
            "mount: mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
  EXPECT_EQ(Info()["kind"], 0);

  ASSERT_EQ(MountZ(), "");
  const std::string z = bob->MountPath("Z");
  EXPECT_EQ(MountsAt(z), 1);
  EXPECT_EQ(Info(), json({{"kind", 1}, {"mounted", true}, {"point", "Z:"}}));
  // The owner was reached at its announced address.
  EXPECT_TRUE(EstablishedTo(alice->fs_port));

  EverydayFileWork(z);

  // A name longer than a file name may be is refused as such, for lookups
  // and for creating alike.
  const std::string longName = z + "/" + std::string(256, 'n');
  struct stat st;
  errno = 0;
  EXPECT_EQ(::stat(longName.c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(::mkdir(longName.c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  int fd = ::open((z + "/" + std::string(255, 'n')).c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);

  bob->Ok("Unmount", {{"share_id", photos}});
  EXPECT_EQ(Info(), json({{"kind", 0}, {"mounted", false}, {"point", ""}}));
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(z) == 0; }));
}

TEST_F(MountE2ETest, NetworkPathMountAndTheRefusalsBetweenBothKinds) {
  Grant(*alice, photos, *bob, "rw");
  const json unc = {{"share_id", photos}, {"username", "alice"}, {"name", "photos"}};
  ASSERT_EQ(bob->Error("MountUNC", unc), "");
  const std::string net = bob->MountPath("net/alice@photos");
  EXPECT_EQ(MountsAt(net), 1);
  EXPECT_EQ(Info(), json({{"kind", 2}, {"mounted", true}, {"point", "\\\\kelpa\\alice@photos"}}));
  EXPECT_EQ(ReadFile(net + "/hello.txt"), "hello from alice");

  // Twice mounts once; a drive mount of it is refused.
  EXPECT_EQ(bob->Error("MountUNC", unc), "");
  EXPECT_EQ(MountsAt(net), 1);
  EXPECT_EQ(MountZ(), "already mounted as network path");
  bob->Ok("UnmountUNC", {{"share_id", photos}});
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(net) == 0; }));
  EXPECT_EQ(Info()["kind"], 0);

  ASSERT_EQ(MountZ(), "");
  EXPECT_EQ(bob->Error("MountUNC", unc), "already mounted to a drive letter");
  EXPECT_EQ(MountZ(), "already mounted");
  EXPECT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Y:"}}), "already mounted");
  bob->Ok("Unmount", {{"share_id", photos}});
  EXPECT_EQ(bob->Error("Unmount", {{"share_id", photos}}), "");
  EXPECT_EQ(bob->Error("UnmountUNC", {{"share_id", "never-mounted"}}), "");
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(bob->MountPath("Z")) == 0; }));

  // Names are cleaned into the path's segment: here a name that the server
  // took before it refused ":".
  std::string odd = AddShare(*alice, "photos-2024", alice->Folder("odd"));
  ASSERT_EQ(RunSql(srv->data_dir(), "UPDATE shares SET name = 'photos:2024' WHERE id = '" + odd + "'"), "");
  Grant(*alice, odd, *bob, "ro");
  EXPECT_EQ(bob->Ok("UNCPath", {{"username", "alice"}, {"name", "photos:2024"}}),
            json({{"path", "\\\\kelpa\\alice@photos_2024"}}));
  ASSERT_EQ(bob->Error("MountUNC", {{"share_id", odd}, {"username", "alice"}, {"name", "photos:2024"}}), "");
  EXPECT_EQ(MountsAt(bob->MountPath("net/alice@photos_2024")), 1);
}

TEST_F(MountE2ETest, ReadOnlyGrantRefusesEveryWriteWithEACCES) {
  Grant(*alice, photos, *bob, "ro");
  ASSERT_EQ(MountZ(), "");
  const std::string z = bob->MountPath("Z");
  EXPECT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");

  struct Row {
    const char* what;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"create", [&] { return ::open((z + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"open for writing", [&] { return ::open((z + "/hello.txt").c_str(), O_WRONLY); }},
      {"mkdir", [&] { return ::mkdir((z + "/dir").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink((z + "/hello.txt").c_str()); }},
      {"rename", [&] { return ::rename((z + "/hello.txt").c_str(), (z + "/moved.txt").c_str()); }},
      {"truncate", [&] { return ::truncate((z + "/hello.txt").c_str(), 0); }},
      {"chmod", [&] { return ::chmod((z + "/hello.txt").c_str(), 0600); }},
      {"utime", [&] { return ::utimensat(AT_FDCWD, (z + "/hello.txt").c_str(), nullptr, 0); }},
  };
  for (const Row& r : rows) {
    errno = 0;
    int rc = r.call();
    if (rc >= 0 && std::string(r.what).find("open") != std::string::npos) ::close(rc);
    EXPECT_EQ(rc, -1) << r.what;
    EXPECT_EQ(errno, EACCES) << r.what;
  }
  EXPECT_EQ(ReadFile(alice->Folder("photos/hello.txt")), "hello from alice");
  EXPECT_FALSE(fs::exists(alice->Folder("photos/new.txt")));
  EXPECT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");
}

TEST_F(MountE2ETest, RelayCarriesTheMountWhenDirectAndPunchedPathsFail) {
  Grant(*alice, photos, *bob, "rw");
  std::string out;
  // The owner's port silently drops connections; no datagram gets through,
  // so hole punching fails as well.
  const std::string rules[] = {"INPUT -p tcp --dport " + std::to_string(alice->fs_port) + " -j DROP",
                               "INPUT -p udp -j DROP"};
  for (const std::string& r : rules) ASSERT_EQ(Sh("iptables -I " + r, &out), 0) << out;
  ASSERT_EQ(MountZ(), "");
  const std::string z = bob->MountPath("Z");
  EXPECT_EQ(Info()["kind"], 1);
  EXPECT_FALSE(EstablishedTo(alice->fs_port));

  EverydayFileWork(z);

  bob->Ok("Unmount", {{"share_id", photos}});
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(z) == 0; }));
  for (const std::string& r : rules) Sh("iptables -D " + r);
}

// rchar of /proc/PID/io: what the process has read so far.
long long BytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long v;
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

TEST_F(MountE2ETest, OwnerKilledDuringACopyFailsCallsWithEIOAndUnmountStillCleansUp) {
  Grant(*alice, photos, *bob, "rw");
  ASSERT_EQ(Sh("truncate -s 8G " + alice->Folder("photos/huge")), 0);
  ASSERT_EQ(MountZ(), "");
  const std::string z = bob->MountPath("Z");

  TempDir tmp;
  Process copy({"/bin/dd", "if=" + z + "/huge", "of=/dev/null", "bs=1M"}, {}, tmp / "dd.log");
  ASSERT_TRUE(WaitUntil(60000, [&] { return BytesRead(copy.pid()) > (32 << 20); })) << ReadFile(tmp / "dd.log");
  alice->Kill();

  int st = copy.Wait(90000);
  EXPECT_NE(st, -1) << "the copy hangs";
  EXPECT_NE(st, 0) << "the copy finished";
  EXPECT_NE(ReadFile(tmp / "dd.log").find("Input/output error"), std::string::npos) << ReadFile(tmp / "dd.log");
  std::string out;
  EXPECT_NE(Sh("cat " + z + "/hello.txt", &out, 90000), 0);
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;

  // The consumer's agent goes on serving its pipe and cleans up.
  EXPECT_EQ(bob->Ok("SessionState")["logged_in"], true);
  EXPECT_EQ(Info()["kind"], 1);
  bob->Ok("Unmount", {{"share_id", photos}});
  EXPECT_EQ(Info()["kind"], 0);
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(z) == 0; }));
  // An owner that is gone has no addresses: nothing else is tried. The
  // server learns of the kill when the owner's presence stream breaks,
  // which a loaded machine may take a moment to notice.
  EXPECT_TRUE(WaitUntil(30000, [&] {
    const json shares = bob->Ok("ListAccessibleShares")["shares"];
    for (const auto& s : shares)
      if (s["share_id"] == photos) return s["owner_online"] == false;
    return false;
  })) << "the server still lists the killed owner as online: " << bob->Ok("ListAccessibleShares").dump();
  EXPECT_EQ(MountZ(), "owner device is offline or has not announced an address");
}

}  // namespace
}  // namespace kelpa::testing
