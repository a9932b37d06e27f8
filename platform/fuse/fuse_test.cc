/*
 * Exercises the FUSE host against small in-process file systems: how mount requests map to
 * folders, serving and unmounting, refusing taken folders, racing mounts, dead mounts, mounts
 * ended from outside, listings that carry attributes, and writes finished behind the writer.
 * Host::Mount keeps running while the mount is served, so the tests call it on another thread
 * through std::async and wait with testing::WaitMounted before touching the folder. Unmount ends
 * it, and the future then yields whether Mount succeeded. testing::TempHome supplies the home
 * whose kelpa folder is the mount root, and mountsBelow counts the mounts beneath it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "platform/fuse/folder.h"
#include "platform/fuse/host.h"
#include "platform/fuse/testing.h"

namespace kelpa::platform::fuse {
namespace {

// One read-only file "/hello"; remembers who asked.
class HelloFS : public FileSystem {
 public:
  // Records whether CallerIds found a caller, with that caller's ids; uid and gid start at 99 so
  // an unset value shows.
  int Getattr(const std::string& path, struct stat* st, uint64_t) override {
    seen = CallerIds(&uid, &gid);
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    if (path != "/hello") return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(text.size());
    return 0;
  }
  int Readdir(const std::string&, const Filler& fill, int64_t, uint64_t) override {
    fill(".", nullptr);
    fill("..", nullptr);
    fill("hello", nullptr);
    return 0;
  }
  // The handle is set before the path check, and Read refuses any other handle, so a successful
  // read shows the host passed Open's handle through.
  int Open(const std::string& path, int, uint64_t* fh) override {
    *fh = 7;
    return path == "/hello" ? 0 : -ENOENT;
  }
  int Read(const std::string&, char* buf, size_t size, int64_t off, uint64_t fh) override {
    if (fh != 7) return -EBADF;
    if (off >= static_cast<int64_t>(text.size())) return 0;
    // Example: the text is 9 bytes, so a read of 4096 at offset 4 copies 5.
    size_t n = std::min(size, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
  }

  const std::string text = "hi there\n";
  std::atomic<bool> seen{false};
  uid_t uid = 99;
  gid_t gid = 99;
};

// A single read of up to 4096 bytes; failures come back as text so a mismatch prints the reason,
// and a failed read yields an empty string.
std::string slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
  std::string out(4096, '\0');
  ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class FuseHostTest : public ::testing::Test {
 protected:
  // Unmount comes first, since the future only becomes ready once the mount ends.
  void TearDown() override {
    host.Unmount();
    if (running.valid()) running.wait();
  }

  void mount(const std::string& point, std::vector<std::string> options = {}) {
    // point and options are captured by value because the thread outlives this call.
    running = std::async(std::launch::async, [=, this] { return host.Mount(point, options).ok(); });
  }

  testing::TempHome home;
  HelloFS fs;
  Host host{&fs};
  std::future<bool> running;
};

TEST_F(FuseHostTest, MountPointsMapToFoldersUnderTheMountRoot) {
  const std::string root = home.path() + "/kelpa";
  struct Case {
    std::string point;
    std::vector<std::string> options;
    std::string folder;  // empty: refused
  };
  // Lowercase drives are upper-cased; a missing colon, a second letter, a digit, a path, a foreign
  // or empty segment and any option other than --VolumePrefix are refused.
  const Case cases[] = {
      {"Z:", {}, root + "/Z"},
      {"d:", {}, root + "/D"},
      {"", {"--VolumePrefix=\\kelpa\\li_ming@photos_2024"}, root + "/net/li_ming@photos_2024"},
      {"Z", {}, ""},
      {"ZZ:", {}, ""},
      {"1:", {}, ""},
      {"/etc", {}, ""},
      {"", {}, ""},
      {"", {"--VolumePrefix=\\other\\x"}, ""},
      {"", {"--VolumePrefix=\\kelpa\\.."}, ""},
      {"", {"--VolumePrefix=\\kelpa\\a\\b"}, ""},
      {"", {"--VolumePrefix=\\kelpa\\a/b"}, ""},
      {"", {"--VolumePrefix=\\kelpa\\"}, ""},
      {"Z:", {"-o", "allow_other"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("point " + c.point + (c.options.empty() ? "" : " " + c.options[0]));
    auto got = MountFolder(c.point, c.options);
    if (c.folder.empty()) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.folder);
    }
  }
}

TEST_F(FuseHostTest, ServesAndUnmountsWithoutTrace) {
  const std::string folder = home.path() + "/kelpa/net/a@b";
  // Nothing is mounted yet, so there is nothing to unmount.
  EXPECT_FALSE(host.Unmount());
  mount("", {"--VolumePrefix=\\kelpa\\a@b"});
  ASSERT_TRUE(testing::WaitMounted(folder));
  EXPECT_EQ(slurp(folder + "/hello"), fs.text);
  EXPECT_TRUE(fs.seen);
  EXPECT_EQ(fs.uid, ::getuid());
  EXPECT_EQ(fs.gid, ::getgid());
  uid_t u;
  gid_t g;
  // Outside a request to the file system there is no caller, so CallerIds reports false.
  EXPECT_FALSE(CallerIds(&u, &g));

  EXPECT_TRUE(host.Unmount());
  EXPECT_FALSE(IsMounted(folder));
  // The mount is already gone, so a second Unmount finds nothing.
  EXPECT_FALSE(host.Unmount());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(running.get());
  // The mount made this folder, so its end removes it; the Z folder below, made beforehand, is
  // kept.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(FuseHostTest, FoldersInUseAreRefused) {
  const std::string folder = home.path() + "/kelpa/Z";
  // An absent folder is free, and with no drive folders the mask is 0.
  EXPECT_FALSE(InUse(folder));
  EXPECT_EQ(LogicalDrives(), 0u);
  // Not empty.
  std::filesystem::create_directories(folder);
  // An empty folder is still free; the file added next makes it taken.
  EXPECT_FALSE(InUse(folder));
  std::ofstream(folder + "/left-over") << "x";
  EXPECT_TRUE(InUse(folder));
  Host other(&fs);
  Status refused = other.Mount("Z:", {});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("fuse"), std::string::npos) << refused.message();
  // The refusal left the folder's contents alone.
  EXPECT_TRUE(std::filesystem::exists(folder + "/left-over"));
  std::filesystem::remove(folder + "/left-over");
  // Not a folder.
  std::ofstream(home.path() + "/kelpa/D") << "x";
  EXPECT_TRUE(InUse(home.path() + "/kelpa/D"));
  // The plain file D sets bit 3, so the mask is 8.
  EXPECT_EQ(LogicalDrives(), 1u << 3);

  // Already a mount: a second host must not stack on the first.
  mount("Z:");
  ASSERT_TRUE(testing::WaitMounted(folder));
  EXPECT_TRUE(InUse(folder));
  // The live mount at Z adds bit 25 to D's bit 3.
  EXPECT_EQ(LogicalDrives(), (1u << 3) | (1u << 25));
  EXPECT_FALSE(other.Mount("Z:", {}).ok());
  // "z:" maps to the same folder Z and is refused likewise.
  EXPECT_FALSE(other.Mount("z:", {}).ok());
  // Exactly one mount below home shows the refused hosts never stacked.
  EXPECT_EQ(testing::TempHome::mountsBelow(home.path()).size(), 1u);
  EXPECT_EQ(slurp(folder + "/hello"), fs.text);
  // A folder it did not make stays after the unmount.
  EXPECT_TRUE(host.Unmount());
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Requests for one drive at the same moment: exactly one mounts.
TEST_F(FuseHostTest, ConcurrentMountsOfOneFolderNeverStack) {
  const std::string folder = home.path() + "/kelpa/X";
  // Five rounds with four hosts each make a race likely to show if the parent lock did not
  // serialise the checks.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < 4; ++i) hosts.push_back(std::make_unique<Host>(&fs));
    for (auto& h : hosts) runs.push_back(std::async(std::launch::async, [&h] { return h->Mount("X:", {}).ok(); }));
    ASSERT_TRUE(testing::WaitMounted(folder)) << "round " << round;
    // The losers fail at once; the one that mounted runs until unmounted.
    int refused = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each future is read once, since get leaves it invalid; the loop stops at three refusals or
    // after 10 s.
    while (refused < 3 && std::chrono::steady_clock::now() < until) {
      for (auto& r : runs) {
        if (r.valid() && r.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
          refused += r.get() ? 0 : 1;
      }
    }
    EXPECT_EQ(refused, 3) << "round " << round << ": the other requests were not refused within 10 s";
    EXPECT_EQ(testing::TempHome::mountsBelow(home.path()).size(), 1u) << "round " << round;
    int unmounted = 0;
    for (auto& h : hosts) unmounted += h->Unmount() ? 1 : 0;
    // Only the host whose mount is live can end it.
    EXPECT_EQ(unmounted, 1);
    for (auto& r : runs) {
      if (r.valid()) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // The winner's future becomes ready once unmounted and reports success.
        EXPECT_TRUE(r.get());
      }
    }
    EXPECT_FALSE(IsMounted(folder));
  }
}

// A mount whose process died stays behind as a dead mount; the next mount
// there detaches it instead of calling the folder in use.
TEST_F(FuseHostTest, ADeadMountOfOursIsDetachedByTheNextMount) {
  // A child process mounts W and is killed, leaving a mount that no process serves, whose stat
  // fails with ENOTCONN.
  const std::string folder = home.path() + "/kelpa/W";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Host h(&fs);
    (void)h.Mount("W:", {});  // killed while mounted
    _exit(0);
  }
  ASSERT_TRUE(testing::WaitMounted(folder));
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  struct stat sb;
  ASSERT_NE(::stat(folder.c_str(), &sb), 0);
  ASSERT_EQ(errno, ENOTCONN);
  // The new mount's PrepareFolder sees the dead fuse.kelpa mount and detaches it before mounting.
  mount("W:");
  ASSERT_TRUE(testing::WaitMounted(folder));
  bool served = false;
  // Reads are retried every 100 ms for up to 10 s until the new mount answers.
  for (int i = 0; i < 100 && !(served = slurp(folder + "/hello") == fs.text); ++i) usleep(100000);
  ASSERT_TRUE(served) << "the new mount did not serve the folder within 10 s";
  // The dead mount was detached, not stacked upon.
  EXPECT_EQ(testing::TempHome::mountsBelow(home.path()).size(), 1u);
  EXPECT_TRUE(host.Unmount());
  EXPECT_TRUE(running.get());
}

TEST_F(FuseHostTest, AMountEndedFromOutsideEndsTheHost) {
  const std::string folder = home.path() + "/kelpa/Y";
  mount("Y:");
  ASSERT_TRUE(testing::WaitMounted(folder));
  // A lazy unmount from outside ends the host's serving loop without a call to Unmount.
  ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(running.get());
  // The mount already ended, so Unmount finds nothing.
  EXPECT_FALSE(host.Unmount());
}


// A folder of many files listed with their attributes; counts the calls
// that reach it.
class ListedFS : public FileSystem {
 public:
  // Each listing entry carries attributes from attrOf; entryStats counts Getattr calls for
  // anything but the root.
  static constexpr int kFiles = 500;
  static struct stat attrOf(int i) {
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    // Example: f10 reports a size of 30 bytes.
    st.st_size = i * 3;
    st.st_mtim.tv_sec = 1700000000 + i;
    return st;
  }
  int Getattr(const std::string& path, struct stat* st, uint64_t) override {
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    entryStats++;
    // Names not starting with "/f" are missing; the rest is read as the file's index.
    if (path.rfind("/f", 0) != 0) return -ENOENT;
    *st = attrOf(std::stoi(path.substr(2)));
    return 0;
  }
  int Opendir(const std::string&, uint64_t* fh) override {
    *fh = 42;
    return 0;
  }
  int Readdir(const std::string&, const Filler& fill, int64_t, uint64_t fh) override {
    listings++;
    if (fh != 42) return -EBADF;
    fill(".", nullptr);
    fill("..", nullptr);
    for (int i = 0; i < kFiles; ++i) {
      struct stat st = attrOf(i);
      // Stops when fill reports the buffer full.
      if (!fill("f" + std::to_string(i), &st)) break;
    }
    return 0;
  }
  int Releasedir(const std::string&, uint64_t fh) override {
    // Counts only releases of the handle Opendir gave out.
    released += fh == 42;
    return 0;
  }
  std::atomic<int> entryStats{0}, listings{0}, released{0};
};

TEST(FuseListingTest, AListingHandsItsAttributesToTheKernelAndIsReadOnce) {
  testing::TempHome home;
  ListedFS fs;
  Host host(&fs);
  auto running = std::async(std::launch::async, [&] { return host.Mount("Z:", {}).ok(); });
  const std::string folder = home.path() + "/kelpa/Z";
  ASSERT_TRUE(testing::WaitMounted(folder));

  // As ls -l does: the listing, then each entry's attributes.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  while (dirent* e = ::readdir(dir)) names.push_back(e->d_name);
  ::closedir(dir);
  // 500 files plus "." and "..", in listing order.
  ASSERT_EQ(names.size(), ListedFS::kFiles + 2u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  for (int i = 0; i < ListedFS::kFiles; ++i) {
    ASSERT_EQ(names[i + 2], "f" + std::to_string(i));
    struct stat st;
    ASSERT_EQ(::lstat((folder + "/" + names[i + 2]).c_str(), &st), 0) << names[i + 2];
    struct stat want = ListedFS::attrOf(i);
    EXPECT_EQ(st.st_mode, want.st_mode) << names[i + 2];
    EXPECT_EQ(st.st_size, want.st_size) << names[i + 2];
    EXPECT_EQ(st.st_mtim.tv_sec, want.st_mtim.tv_sec) << names[i + 2];
    // attrOf leaves st_nlink zero, yet the test expects 1 to reach lstat.
    EXPECT_EQ(st.st_nlink, 1u) << names[i + 2];
  }
  // The kernel took the attributes from the listing (they stay valid for a
  // second) and read the folder in many pieces from one listing.
  EXPECT_EQ(fs.entryStats, 0);
  EXPECT_EQ(fs.listings, 1);
  // Releasedir can arrive after closedir returns, so it is waited for.
  EXPECT_TRUE(testing::WaitUntilTrue([&] { return fs.released == 1; })) << "releasedir never came";

  EXPECT_TRUE(host.Unmount());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// One file "/f" kept in memory, whose writes take a while; a write at or
// past failAt fails with ENOSPC.
class SlowStoreFS : public FileSystem {
 public:
  int Getattr(const std::string& path, struct stat* st, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    if (path != "/f") return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(data.size());
    return 0;
  }
  // Handles count up from 3, since handles starts at 2.
  int Open(const std::string& path, int, uint64_t* fh) override {
    *fh = ++handles;
    return path == "/f" ? 0 : -ENOENT;
  }
  int Truncate(const std::string&, int64_t size, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    data.resize(static_cast<size_t>(size));
    return 0;
  }
  int Read(const std::string&, char* buf, size_t size, int64_t off, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    if (off >= static_cast<int64_t>(data.size())) return 0;
    size_t n = std::min(size, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, n);
    return static_cast<int>(n);
  }
  int Write(const std::string&, const char* buf, size_t size, int64_t off, uint64_t fh) override {
    // Refuses a handle that Open never gave out.
    if (fh < 3 || fh > handles) return -EBADF;
    int now = ++busy;
    // compare_exchange_weak reloads m on failure, so the loop ends once maxBusy holds now or
    // something larger.
    for (int m = maxBusy; now > m && !maxBusy.compare_exchange_weak(m, now);) {
    }
    if (awaitOverlap) {
      std::unique_lock<std::mutex> l(overlapMu);
      overlapCv.notify_all();
      // Waits until a second write is busy or another waiter has cleared the flag, at most 10 s;
      // clearing it and notifying makes this happen once.
      overlapCv.wait_for(l, std::chrono::seconds(10), [&] { return busy >= 2 || !awaitOverlap; });
      awaitOverlap = false;
      overlapCv.notify_all();
    }
    // The pause widens the window in which writes overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --busy;
    // A failing write leaves data untouched and is counted as no longer busy.
    if (off >= failAt) return -ENOSPC;
    std::lock_guard<std::mutex> l(mu);
    // data grows to cover off + size; bytes skipped over are zero-filled.
    if (data.size() < static_cast<size_t>(off) + size) data.resize(static_cast<size_t>(off) + size);
    std::memcpy(data.data() + off, buf, size);
    return static_cast<int>(size);
  }
  int Release(const std::string&, uint64_t) override { return 0; }

  std::mutex mu;
  std::string data;
  std::atomic<int64_t> failAt{INT64_MAX};
  std::atomic<int> busy{0}, maxBusy{0};
  std::atomic<uint64_t> handles{2};
  // Set, a write waits (up to 10 s) for a second one to be busy beside it,
  // once: a busy machine may take longer than any sleep to send the next.
  std::atomic<bool> awaitOverlap{false};
  std::mutex overlapMu;
  std::condition_variable overlapCv;
};

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    running = std::async(std::launch::async, [&] { return host.Mount("W:", {}).ok(); });
    // The mount folder is the file's path less its "/f".
    ASSERT_TRUE(testing::WaitMounted(file.substr(0, file.size() - 2)));
  }
  void TearDown() override {
    host.Unmount();
    if (running.valid()) {
      ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the host never ended";
    }
  }

  testing::TempHome home;
  SlowStoreFS fs;
  Host host{&fs};
  std::future<bool> running;
  const std::string file = home.path() + "/kelpa/W/f";
};

TEST_F(WriteBehindTest, SeveralWritesAreInFlightAndEveryByteLandsInOrder) {
  int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> piece(1 << 20);
  for (int i = 0; i < 16; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i));
    // Piece i fills bytes i << 20 up to (i + 1) << 20 with 'a' + i.
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(i) << 20), 1 << 20) << i;
    // The handle's first write is carried out before it returns; the ones
    // after it are queued, and the first of those waits to be joined.
    if (i == 0) fs.awaitOverlap = true;
  }
  // The same bytes written over and over: the last write wins.
  for (int i = 0; i < 20; ++i) {
    std::fill(piece.begin(), piece.begin() + 4096, static_cast<char>('A' + i));
    // Twenty overwrites of bytes 100 to 4195, all inside piece 0; the last uses 'A' + 19.
    ASSERT_EQ(::pwrite(fd, piece.data(), 4096, 100), 4096) << i;
  }
  // Another look at the file, without the handle, sees them too.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 16 << 20 is 16 MiB, the end of the last piece.
  EXPECT_EQ(st.st_size, 16 << 20);
  // A read through the handle sees every write answered before it.
  std::vector<char> back(16 << 20);
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), 16 << 20);
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  std::string want;
  for (int i = 0; i < 16; ++i) want.append(1 << 20, static_cast<char>('a' + i));
  // Only the last of the twenty overwrites should remain.
  want.replace(100, 4096, std::string(4096, 'A' + 19));
  EXPECT_TRUE(std::string(back.begin(), back.end()) == want) << "read back differs";
  std::lock_guard<std::mutex> l(fs.mu);
  EXPECT_TRUE(fs.data == want) << "the file system holds other bytes";
  // More than one write was busy at a time in the file system.
  EXPECT_GT(fs.maxBusy, 1) << "writes went one at a time";
}

TEST_F(WriteBehindTest, AFailedWriteReachesTheWriterAtFsyncAndAtClose) {
  // Writes starting at 1 MiB or beyond fail; the 1 MiB write at offset 0 still succeeds.
  fs.failAt = 1 << 20;
  std::vector<char> piece(1 << 20, 'x');
  struct Case {
    const char* ending;
    std::function<int(int)> end;
  };
  const Case cases[] = {
      {"fsync", [](int fd) {
         int r = ::fsync(fd);
         ::close(fd);
         return r;
       }},
      {"close", [](int fd) { return ::close(fd); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 0), 1 << 20);
    // Answered before it fails behind the writer.
    ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 1 << 20), 1 << 20);
    errno = 0;
    // The delayed ENOSPC surfaces at fsync, or at close when no fsync came first.
    EXPECT_EQ(c.end(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  // A handle's first write is carried out before it is answered: a file
  // that cannot be written fails at once. Once fsync has reported an error,
  // the handle goes on; a later good write settles cleanly.
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  // The handle's first write is carried out before it is answered, so its ENOSPC comes back at
  // once.
  EXPECT_EQ(::pwrite(fd, piece.data(), piece.size(), 1 << 20), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(::pwrite(fd, piece.data(), 10, 0), 10);
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 1 << 20), 1 << 20);
  // The queued 1 MiB write at 1 MiB failed, and fsync reports it.
  EXPECT_EQ(::fsync(fd), -1);
  ASSERT_EQ(::pwrite(fd, piece.data(), 10, 0), 10);
  // The error was reported once; with only good writes since, fsync succeeds.
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace kelpa::platform::fuse
