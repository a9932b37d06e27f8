// What a fast mount must still keep: the bytes, the errors, the owner's
// view of its files. Two real agents and a real kelpa-server; Bob mounts
// Alice's share through FUSE over the direct path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

// The wait status of a forked child once it has ended, or -1 when it has
// not within timeout_ms: it is then killed, so a stuck mount ends the test
// instead of hanging it.
int Reap(pid_t pid, int timeout_ms) {
  int status = -1;
  auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  if (WaitUntil(timeout_ms, ended)) return status;
  ::kill(pid, SIGKILL);
  (void)WaitUntil(10000, ended);
  return -1;
}

class MountSoundTest : public MountedShareTest {
 protected:

  static void DropCaches() { std::ofstream("/proc/sys/vm/drop_caches") << "3\n"; }

  // A folder of the share on a file system of its own of mib MiB: the
  // owner's disk fills there.
  std::string SmallDisk(const std::string& name, int mib) {
    const std::string dir = owner + "/" + name;
    fs::create_directories(dir);
    std::string out;
    EXPECT_EQ(Sh("mount -t tmpfs -o size=" + std::to_string(mib) + "m kelpa-test-" + name + " " + dir, &out), 0)
        << out;
    small_disks.push_back(dir);
    return name;
  }
  void TearDown() override {
    for (const std::string& d : small_disks) ::umount2(d.c_str(), MNT_DETACH);
    MountedShareTest::TearDown();
  }

  std::vector<std::string> small_disks;
};

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
  const std::string dir = SmallDisk("tiny", 4);
  struct Case {
    const char* name;
    bool fsync;
    bool child;  // a child closes its copy of the descriptor first
  };
  const Case cases[] = {{"fsync", true, false}, {"close", false, false},
                        {"child-fsync", true, true}, {"child-close", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = z + "/" + dir + "/" + c.name + ".bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> buf(1 << 20, 'k');
    // Written behind the writer, a failure may already show at a later
    // write; at the latest the ending reports it.
    std::string seen;
    for (int i = 0; i < 8 && seen.empty(); ++i) {
      if (::write(fd, buf.data(), buf.size()) < 0) seen = std::string("write: ") + std::strerror(errno);
    }
    if (c.child) {
      // As a system() or popen() child does when it ends.
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      ASSERT_GT(child, 0);
      ASSERT_EQ(Reap(child, 30000), 0) << "waited 30 s for the child that closes its copy to end";
    }
    if (c.fsync && seen.empty() && ::fsync(fd) != 0) seen = std::string("fsync: ") + std::strerror(errno);
    if (::close(fd) != 0 && seen.empty()) seen = std::string("close: ") + std::strerror(errno);
    EXPECT_NE(seen.find("No space left on device"), std::string::npos) << "the writer was told: " << seen;
    ::unlink(path.c_str());
  }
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
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(z) == 0; })) << "the mount stayed";
}

TEST_F(MountSoundTest, AChangeOnTheOwnersSideIsSeenWithinASecond) {
  ASSERT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");
  std::string out;
  ASSERT_EQ(Sh("ls -l " + z, &out), 0) << out;  // the listing and its attributes are cached now
  std::ofstream(owner + "/hello.txt", std::ios::binary | std::ios::trunc) << "changed by alice, longer now";
  std::ofstream(owner + "/new.txt", std::ios::binary) << "new";
  auto t0 = std::chrono::steady_clock::now();
  // The kernel keeps attributes and entries for one second from the listing
  // above, so a look begun more than that after the change sees it. A look
  // begun earlier may see the old file, however long a busy machine takes
  // to answer it.
  double begun = 0;
  bool seen = false, late = false;
  WaitUntil(30000, [&] {
    begun = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st;
    seen = ::stat((z + "/hello.txt").c_str(), &st) == 0 && st.st_size == 28 && fs::exists(z + "/new.txt");
    late = !seen && begun > 1.5;
    return seen || late;
  });
  ASSERT_TRUE(seen) << "a look begun " << begun << " s after the change still shows the old file";
  EXPECT_EQ(ReadFile(z + "/hello.txt"), "changed by alice, longer now");
  ASSERT_EQ(Sh("ls " + z, &out), 0) << out;
  EXPECT_NE(out.find("new.txt"), std::string::npos) << out;
}

// The mounting agent pings an idle connection after 20 s and waits 20 s for
// the answer; an idle connection that nobody reads ends there, and every
// call after it fails with EIO.
TEST_F(MountSoundTest, AMountLeftIdleStillAnswersAfterTheKeepAliveRounds) {
  ASSERT_EQ(ReadFile(z + "/hello.txt"), "hello from alice");
  std::ofstream(owner + "/later.txt", std::ios::binary) << "written while the mount was idle";
  // Past the first ping and the whole of its timeout, with a margin.
  std::this_thread::sleep_for(std::chrono::seconds(45));
  EXPECT_EQ(ReadFile(z + "/later.txt"), "written while the mount was idle");
  std::ofstream(z + "/back.txt", std::ios::binary) << "from bob";
  EXPECT_EQ(ReadFile(owner + "/back.txt"), "from bob");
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
  fs::permissions(owner + "/album", fs::perms(0755));
  DropCaches();
  auto rows = LsL(z);
  ASSERT_EQ(rows.size(), 302u);  // and hello.txt, album
  // Each file and folder with the owner's own mode.
  for (int i = 0; i < 300; ++i) {
    std::string name = "f" + std::to_string(i);
    struct stat st;
    ASSERT_EQ(::stat((owner + "/" + name).c_str(), &st), 0);
    auto [mode, size, mtime] = rows[name];
    std::string want = "-";
    for (int bit = 8; bit >= 0; --bit) want += (st.st_mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
    EXPECT_EQ(mode, want) << name;
    EXPECT_EQ(size, st.st_size) << name;
    EXPECT_EQ(mtime, st.st_mtim.tv_sec) << name;
  }
  EXPECT_EQ(std::get<0>(rows["album"]), "drwxr-xr-x");
  EXPECT_EQ(std::get<1>(rows["hello.txt"]), 16);
}

// Record i of a writer: size bytes, its name and number first, then its
// letter over and over, ending in a newline.
std::string Record(char who, int i, size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "%c%05d ", who, i);
  std::string r(head);
  r.resize(size - 1, who);
  return r + "\n";
}

TEST_F(MountSoundTest, AppendsThroughOneDescriptorAreReadAtOnceThroughAnother) {
  constexpr size_t kSize = 64 << 10;
  const std::string path = z + "/log.txt";
  int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(w, 0) << std::strerror(errno);
  int r = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  std::string want, buf(kSize + 1, '\0');
  for (int i = 0; i < 300; ++i) {
    const std::string rec = Record('a', i, kSize);
    ASSERT_EQ(::write(w, rec.data(), rec.size()), static_cast<ssize_t>(rec.size())) << i;
    want += rec;
    // As tail -f does: read on from where the last read ended.
    ssize_t n = ::read(r, buf.data(), buf.size());
    ASSERT_EQ(n, static_cast<ssize_t>(kSize)) << "after record " << i;
    ASSERT_TRUE(buf.compare(0, kSize, rec) == 0) << "record " << i << " reads back otherwise";
  }
  EXPECT_EQ(::close(w), 0) << std::strerror(errno);
  ::close(r);
  EXPECT_TRUE(ReadFile(owner + "/log.txt") == want) << "the owner's file differs";
}

TEST_F(MountSoundTest, TwoProcessesAppendingWhileAThirdReadsLoseNothing) {
  constexpr size_t kSize = 16 << 10;
  constexpr int kRecords = 200;
  const std::string path = z + "/shared.log";
  { std::ofstream(path, std::ios::binary); }
  auto appender = [&](char who) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) ::_exit(2);
    for (int i = 0; i < kRecords; ++i) {
      std::string rec = Record(who, i, kSize);
      if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) ::_exit(3);
    }
    ::_exit(::close(fd) == 0 ? 0 : 4);
  };
  pid_t a = appender('a'), b = appender('b');
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // A reader follows the file meanwhile, as tail -f would.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    while (fd >= 0 && !done) {
      if (::read(fd, buf.data(), buf.size()) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) ::close(fd);
  });
  for (pid_t p : {a, b}) {
    int status = Reap(p, 60000);
    EXPECT_NE(status, -1) << "waited 60 s for an appender to end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an appender failed: " << status;
  }
  done = true;
  reader.join();
  // Every record of both, each writer's in its order.
  const std::string got = ReadFile(owner + "/shared.log");
  EXPECT_EQ(got.size(), 2 * kRecords * kSize);
  std::map<char, int> next;
  for (size_t at = 0; at + kSize <= got.size(); at += kSize) {
    const char who = got[at];
    ASSERT_TRUE(got.compare(at, kSize, Record(who, next[who]++, kSize)) == 0) << "a record lost or torn at " << at;
  }
}

TEST_F(MountSoundTest, ManyTinyWritesHoldUpNoOtherCallOnTheMount) {
  fs::create_directories(owner + "/album");
  for (int i = 0; i < 100; ++i) std::ofstream(owner + "/album/p" + std::to_string(i)) << i;
  constexpr int kWrites = 40000;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    int fd = ::open((z + "/tiny.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) failed = errno;
    for (int i = 0; fd >= 0 && i < kWrites; ++i) {
      if (::write(fd, "x", 1) != 1) {
        failed = errno;
        break;
      }
    }
    if (fd >= 0 && ::close(fd) != 0) failed = errno;
    done = true;
  });
  // Meanwhile each stat and each listing of other entries answers within
  // a second.
  struct Call {
    const char* what;
    std::function<bool(int)> run;
  };
  const Call calls[] = {
      {"stat", [&](int i) {
         struct stat st;
         return ::stat((z + "/album/p" + std::to_string(i % 100)).c_str(), &st) == 0;
       }},
      {"readdir", [&](int) {
         DIR* d = ::opendir((z + "/album").c_str());
         if (d == nullptr) return false;
         int n = 0;
         while (::readdir(d) != nullptr) ++n;
         ::closedir(d);
         return n == 102;
       }},
  };
  std::map<std::string, double> slowest;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; !done && SecondsSince(t0) < 120; ++i) {
    for (const Call& c : calls) {
      auto t = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.run(i)) << c.what;
      slowest[c.what] = std::max(slowest[c.what], SecondsSince(t));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  writer.join();
  EXPECT_EQ(failed, 0) << std::strerror(failed);
  for (const Call& c : calls) EXPECT_LT(slowest[c.what], 1.0) << c.what << " waited behind the writes";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(owner + "/tiny.log", ec), static_cast<uintmax_t>(kWrites));
}

TEST_F(MountSoundTest, AListingReadBeforeAWriteNeverShrinksTheFileAgain) {
  // Enough entries that the listing reaches the kernel in many parts; the
  // file written is among the last.
  for (int i = 0; i < 400; ++i) std::ofstream(owner + "/e" + std::to_string(1000 + i)) << "x";
  const std::string last = z + "/e1399";
  DropCaches();
  DIR* d = ::opendir(z.c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  ASSERT_NE(::readdir(d), nullptr);  // the listing is read now
  {
    int fd = ::open(last.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string more(5000, 'y');
    ASSERT_EQ(::write(fd, more.data(), more.size()), 5000);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  int n = 1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  EXPECT_GE(n, 400);
  struct stat st;
  ASSERT_EQ(::stat(last.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5001) << "the listing brought back the size from before the write";
}

TEST_F(MountSoundTest, StoppingTheAgentCarriesOutTheWritesItAnswered) {
  const std::string path = z + "/queued.bin";
  std::atomic<long> answered{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(1 << 20);
    for (long i = 0; fd >= 0 && !stop && i < 512; ++i) {
      std::fill(buf.begin(), buf.end(), static_cast<char>('a' + i % 26));
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
      answered = i + 1;
    }
    if (fd >= 0) ::close(fd);
  });
  bool going = WaitUntil(60000, [&] { return answered >= 24; });
  // SIGTERM while writes are still queued behind the writer.
  EXPECT_EQ(bob->agent().process().Signal(SIGTERM, 90000), 0) << bob->Log();
  stop = true;
  writer.join();
  ASSERT_TRUE(going) << "the writer never got going";
  const long told = answered;
  const std::string log = bob->Log();
  std::ifstream in(owner + "/queued.bin", std::ios::binary);
  std::vector<char> got(1 << 20);
  long whole = 0;
  for (; whole < told; ++whole) {
    if (!in.read(got.data(), static_cast<std::streamsize>(got.size()))) break;
    if (std::count(got.begin(), got.end(), static_cast<char>('a' + whole % 26)) != static_cast<long>(got.size()))
      break;
  }
  EXPECT_TRUE(whole == told || log.find("queued.bin") != std::string::npos)
      << told << " MiB were answered, " << whole << " are on the owner's disk, and the log does not say so:\n"
      << log;
}

}  // namespace
}  // namespace kelpa::testing
