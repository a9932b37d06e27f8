// What a fast mount must still keep: the bytes, the errors, the owner's
// view of its files. Two real agents and a real kelpa-server; Bob mounts
// Alice's share through FUSE over the direct path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

class MountSoundTest : public SharePairTest {
 protected:
  void SetUp() override {
    SharePairTest::SetUp();
    if (HasFatalFailure()) return;
    Grant(*alice, photos, *bob, "rw");
    ASSERT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}), "");
    z = bob->MountPath("Z");
    owner = alice->Folder("photos");
  }

  static void DropCaches() { std::ofstream("/proc/sys/vm/drop_caches") << "3\n"; }

  std::string z, owner;
};

// Writes size bytes of src to dst in 1 MiB writes, then fsync and close;
// the first error as text, empty when all went well.
std::string CopyWithFsync(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    if (::write(fd, buf.data(), static_cast<size_t>(in.gcount())) != in.gcount()) {
      std::string err = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return err;
    }
  }
  if (::fsync(fd) != 0) {
    std::string err = std::string("fsync: ") + std::strerror(errno);
    ::close(fd);
    return err;
  }
  return ::close(fd) == 0 ? "" : std::string("close: ") + std::strerror(errno);
}

TEST_F(MountSoundTest, HundredMiBWrittenAndReadBackKeepTheirBytes) {
  TempDir local;
  WriteRandomFile(local / "up.bin", 100 << 20, 11);
  const std::string want = Sha256File(local / "up.bin");
  ASSERT_EQ(CopyWithFsync(local / "up.bin", z + "/up.bin"), "");
  EXPECT_EQ(Sha256File(owner + "/up.bin"), want);
  // Read back through the mount, from the owner's disk rather than from
  // any page cache.
  DropCaches();
  EXPECT_EQ(Sha256File(z + "/up.bin"), want);
  struct stat st;
  ASSERT_EQ(::stat((z + "/up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100 << 20);
}

TEST_F(MountSoundTest, AWriteThatFailsOnTheOwnerReachesTheWriterByFsyncOrClose) {
  // A folder of the share on a 2 MiB file system: the owner's disk fills.
  ASSERT_TRUE(fs::create_directories(owner + "/tiny"));
  std::string out;
  ASSERT_EQ(Sh("mount -t tmpfs -o size=2m kelpa-test-tiny " + owner + "/tiny", &out), 0) << out;
  struct Case {
    const char* ending;
    bool fsync;
  };
  for (const Case c : {Case{"fsync", true}, Case{"close", false}}) {
    SCOPED_TRACE(c.ending);
    const std::string path = z + "/tiny/" + c.ending + ".bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> buf(1 << 20, 'k');
    // Written behind the writer, a failure may already show at a later
    // write; at the latest the ending reports it.
    std::string seen;
    for (int i = 0; i < 8 && seen.empty(); ++i) {
      if (::write(fd, buf.data(), buf.size()) < 0) seen = std::string("write: ") + std::strerror(errno);
    }
    if (c.fsync && seen.empty() && ::fsync(fd) != 0) seen = std::string("fsync: ") + std::strerror(errno);
    if (::close(fd) != 0 && seen.empty()) seen = std::string("close: ") + std::strerror(errno);
    EXPECT_NE(seen.find("Input/output error"), std::string::npos) << "reported: " << seen;
    ::unlink(path.c_str());
  }
  EXPECT_EQ(::umount2((owner + "/tiny").c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

TEST_F(MountSoundTest, TheOwnerKilledDuringAWriteFailsItWithEIOAndNothingHangs) {
  TempDir tmp;
  // conv=fsync: the last step of the copy waits for every write.
  Process copy({"/bin/dd", "if=/dev/zero", "of=" + z + "/endless.bin", "bs=1M", "count=100000", "conv=fsync"}, {},
               tmp / "dd.log");
  ASSERT_TRUE(WaitUntil(60000, [&] {
    std::error_code ec;
    return fs::file_size(owner + "/endless.bin", ec) > (32u << 20);
  })) << "the copy never got going: " << ReadFile(tmp / "dd.log");
  alice->Kill();
  // Each call has 30 seconds; the writer must hear about it within that
  // (and some slack), not hang.
  int st = copy.Wait(60000);
  EXPECT_NE(st, -1) << "the copy hangs";
  EXPECT_NE(st, 0) << "the copy claims success";
  EXPECT_NE(ReadFile(tmp / "dd.log").find("Input/output error"), std::string::npos) << ReadFile(tmp / "dd.log");

  std::string out;
  EXPECT_NE(Sh("ls -l " + z, &out, 60000), 0) << out;
  bob->Ok("Unmount", {{"share_id", photos}});
  EXPECT_TRUE(WaitUntil(10000, [&] { return MountsAt(z) == 0; })) << "the mount stayed";
}

TEST_F(MountSoundTest, AChangeOnTheOwnersSideIsSeenWithinASecond) {
  ASSERT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");
  std::string out;
  ASSERT_EQ(Sh("ls -l " + z, &out), 0) << out;  // the listing and its attributes are cached now
  std::ofstream(owner + "/hello.txt", std::ios::binary | std::ios::trunc) << "changed by alice, longer now";
  std::ofstream(owner + "/new.txt", std::ios::binary) << "new";
  auto t0 = std::chrono::steady_clock::now();
  // The kernel keeps attributes and entries for one second; allow some
  // slack on a busy machine, but no more.
  bool seen = WaitUntil(2500, [&] {
    struct stat st;
    return ::stat((z + "/hello.txt").c_str(), &st) == 0 && st.st_size == 28 && fs::exists(z + "/new.txt");
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(seen) << "the mount still shows the old file after " << secs << " s";
  EXPECT_EQ(ReadFile(z + "/hello.txt"), "changed by alice, longer now");
  ASSERT_EQ(Sh("ls " + z, &out), 0) << out;
  EXPECT_NE(out.find("new.txt"), std::string::npos) << out;
}

// name -> (mode text, size, mtime) as `ls -l --time-style=+%s` prints them.
std::map<std::string, std::tuple<std::string, long long, long long>> LsL(const std::string& dir) {
  std::string out;
  EXPECT_EQ(Sh("ls -l --time-style=+%s " + dir, &out), 0) << out;
  std::map<std::string, std::tuple<std::string, long long, long long>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string mode, links, user, group, name;
    long long size, mtime;
    if (f >> mode >> links >> user >> group >> size >> mtime >> name) rows[name] = {mode, size, mtime};
  }
  return rows;
}

TEST_F(MountSoundTest, LsLShowsTheOwnersSizesModesAndTimes) {
  // Enough entries that the listing reaches the kernel in many parts.
  const mode_t modes[] = {0644, 0600, 0444, 0755, 0640};
  for (int i = 0; i < 300; ++i) {
    std::string p = owner + "/f" + std::to_string(i);
    std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(i * 7), 'x');
    ASSERT_EQ(::chmod(p.c_str(), modes[i % 5]), 0);
    struct timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i * 3, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  fs::create_directories(owner + "/album");
  DropCaches();
  auto rows = LsL(z);
  ASSERT_EQ(rows.size(), 302u);  // and hello.txt, album
  // The owner sends a file as writable (0666) or read-only (0444, shown
  // as 0644) and every folder as 0755.
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i);
    struct stat st;
    ASSERT_EQ(::stat((owner + "/" + name).c_str(), &st), 0);
    auto [mode, size, mtime] = rows[name];
    EXPECT_EQ(mode, (st.st_mode & S_IWUSR) ? "-rw-rw-rw-" : "-rw-r--r--") << name;
    EXPECT_EQ(size, st.st_size) << name;
    EXPECT_EQ(mtime, st.st_mtim.tv_sec) << name;
  }
  EXPECT_EQ(std::get<0>(rows["album"]), "drwxr-xr-x");
  EXPECT_EQ(std::get<1>(rows["hello.txt"]), 16);
}

}  // namespace
}  // namespace kelpa::testing
