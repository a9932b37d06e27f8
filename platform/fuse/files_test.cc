// The host over a file system of named files kept in memory: files
// unlinked or replaced while open, names that change under queued writes,
// files with two names, listings read around changes, errors and stopping.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include "platform/fuse/host.h"
#include "platform/fuse/testing.h"

namespace kelpa::platform::fuse {
namespace {

// Files by name, each name pointing at a node (two names may share one);
// handles point at nodes, as an owner's descriptors do. Writes to a file
// whose name starts with "slow" take a while (and wait while hold is set);
// a read of a node while one is in flight counts as stale; writes at or
// past failAt fail with ENOSPC.
class MemFS : public FileSystem {
 public:
  struct Inode {
    uint64_t id;
    std::string data;
    int links = 1;
    int writing = 0;
  };

  int Getattr(const std::string& path, struct stat* st, uint64_t) override {
    std::unique_lock<std::mutex> l(mu);
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    auto it = names.find(path);
    if (it == names.end()) return -ENOENT;
    std::shared_ptr<Inode> n = it->second;
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(n->data.size());
    if (n->links > 1) st->st_ino = n->id;
    if (statDuringWrites && n->writing > 0) {
      // What the file held when asked comes back once the write in flight
      // has landed, and a while after.
      l.unlock();
      // As long as a held write may take, at most.
      for (int i = 0; i < 12000 && WritingTo(*n); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
  bool WritingTo(const Inode& n) {
    std::lock_guard<std::mutex> l(mu);
    return n.writing > 0;
  }
  bool Writing(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    auto it = names.find(name);
    return it != names.end() && it->second->writing > 0;
  }
  int Opendir(const std::string&, uint64_t* fh) override {
    *fh = 1;
    return 0;
  }
  int Readdir(const std::string&, const Filler& fill, int64_t, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    fill(".", nullptr);
    fill("..", nullptr);
    for (auto& [name, n] : names) {
      struct stat st {};
      st.st_mode = S_IFREG | 0644;
      st.st_size = static_cast<off_t>(n->data.size());
      if (!fill(name.substr(1), &st)) break;
    }
    return 0;
  }
  int Open(const std::string& path, int, uint64_t* fh) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = names.find(path);
    if (it == names.end()) return -ENOENT;
    *fh = ++lastHandle;
    handles[*fh] = it->second;
    return 0;
  }
  int Create(const std::string& path, int, mode_t, uint64_t* fh) override {
    std::lock_guard<std::mutex> l(mu);
    auto& n = names[path];
    if (!n) n = std::make_shared<Inode>(Inode{++lastNode, "", 1, 0});
    n->data.clear();
    *fh = ++lastHandle;
    handles[*fh] = n;
    return 0;
  }
  int Read(const std::string&, char* buf, size_t size, int64_t off, uint64_t fh) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = handles.find(fh);
    if (it == handles.end()) return -EBADF;
    Inode& n = *it->second;
    if (n.writing > 0) stale++;
    if (off >= static_cast<int64_t>(n.data.size())) return 0;
    size_t got = std::min(size, n.data.size() - static_cast<size_t>(off));
    std::memcpy(buf, n.data.data() + off, got);
    return static_cast<int>(got);
  }
  int Write(const std::string& path, const char* buf, size_t size, int64_t off, uint64_t fh) override {
    std::shared_ptr<Inode> n;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = handles.find(fh);
      if (it == handles.end()) return -EBADF;
      n = it->second;
      n->writing++;
    }
    if (path.rfind("/slow", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::unique_lock<std::mutex> l(mu);
      held.wait_for(l, std::chrono::seconds(60), [&] { return !hold; });
    }
    std::lock_guard<std::mutex> l(mu);
    n->writing--;
    if (off >= failAt) return -ENOSPC;
    if (n->data.size() < static_cast<size_t>(off) + size) n->data.resize(static_cast<size_t>(off) + size);
    std::memcpy(n->data.data() + off, buf, size);
    return static_cast<int>(size);
  }
  int Truncate(const std::string& path, int64_t size, uint64_t fh) override {
    std::lock_guard<std::mutex> l(mu);
    std::shared_ptr<Inode> n;
    if (fh != kNoHandle && handles.count(fh)) {
      n = handles[fh];
    } else if (names.count(path)) {
      n = names[path];
    } else {
      return -ENOENT;
    }
    n->data.resize(static_cast<size_t>(size));
    return 0;
  }
  int Release(const std::string&, uint64_t fh) override {
    std::lock_guard<std::mutex> l(mu);
    handles.erase(fh);
    return 0;
  }
  int Unlink(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = names.find(path);
    if (it == names.end()) return -ENOENT;
    it->second->links--;
    names.erase(it);
    return 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = names.find(from);
    if (it == names.end()) return -ENOENT;
    auto n = it->second;
    names.erase(it);
    auto old = names.find(to);
    if (old != names.end()) old->second->links--;
    names[to] = n;
    return 0;
  }
  std::chrono::milliseconds CallDeadline() const override { return deadline; }
  uint64_t Node(const std::string&, uint64_t fh) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = handles.find(fh);
    return it != handles.end() && it->second->links > 1 ? it->second->id : 0;
  }

  // Set up from the test, as the owner would on its own side.
  void Put(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> l(mu);
    names[name] = std::make_shared<Inode>(Inode{++lastNode, data, 1, 0});
  }
  void HardLink(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> l(mu);
    names[to] = names[from];
    names[to]->links++;
  }
  std::string Data(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    return names.count(name) ? names[name]->data : "<none>";
  }
  // Names and open handles, as "name name ... | handles".
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (auto& [name, n] : names) out.push_back(name);
    return out;
  }
  size_t OpenHandles() {
    std::lock_guard<std::mutex> l(mu);
    return handles.size();
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Inode>> names;
  std::map<uint64_t, std::shared_ptr<Inode>> handles;
  uint64_t lastNode = 0, lastHandle = 0;
  std::atomic<int> stale{0};
  std::chrono::milliseconds deadline{30000};
  bool hold = false;  // under mu
  std::condition_variable held;
  std::atomic<int64_t> failAt{INT64_MAX};
  std::atomic<bool> statDuringWrites{false};
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    running = std::async(std::launch::async, [&] { return host.Mount("V:", {}).ok(); });
    ASSERT_TRUE(testing::WaitMounted(dir));
  }
  void TearDown() override {
    host.Unmount();
    if (running.valid()) {
      ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the host never ended";
    }
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }
  // "/slow-a", 100 bytes also named "/b", open for writing; its first
  // write (carried out at once) is made. -1 when the open failed.
  int WriterOfTwoNames() {
    fs.Put("/slow-a", std::string(100, 'o'));
    fs.HardLink("/slow-a", "/b");
    int w = ::open(at("slow-a").c_str(), O_WRONLY);
    if (w >= 0) {
      EXPECT_EQ(::pwrite(w, std::string(100, 'n').data(), 100, 0), 100);
    }
    return w;
  }

  // The names left on the file system once every release has come (the
  // kernel sends them after close returns).
  std::vector<std::string> NamesOnceClosed() {
    EXPECT_TRUE(testing::WaitUntilTrue([&] { return fs.OpenHandles() == 0; }))
        << "waited 10 s for the last release";
    return fs.Names();
  }

  testing::TempHome home;
  MemFS fs;
  Host host{&fs};
  std::future<bool> running;
  const std::string dir = home.path() + "/kelpa/V";
};

// The size the file system gives now, asked past any attributes the kernel
// keeps; -errno on failure.
int64_t SizeOf(int dirfd, const std::string& path) {
  struct statx sx;
  int flags = AT_STATX_FORCE_SYNC | (path.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, path.c_str(), flags, STATX_SIZE | STATX_TYPE, &sx) != 0) return -errno;
  if (!S_ISREG(sx.stx_mode)) return -EINVAL;
  return static_cast<int64_t>(sx.stx_size);
}

std::string ReadFd(int fd, size_t max = 1 << 22) {
  std::string out(max, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n < 0 ? "read: " + std::string(std::strerror(errno)) : out;
}

TEST_F(FilesTest, AFileUnlinkedOrReplacedWhileOpenKeepsWorkingThroughItsDescriptor) {
  struct Case {
    const char* name;
    std::function<int()> remove;  // unlinks or replaces "f"
    std::vector<std::string> left;  // on the file system once closed
  };
  const Case cases[] = {
      {"unlinked", [&] { return ::unlink(at("f").c_str()); }, {}},
      {"renamed over", [&] {
         std::ofstream(at("g")) << "the new one";
         return ::rename(at("g").c_str(), at("f").c_str());
       }, {"/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.Put("/f", "old bytes");
    int fd = ::open(at("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "OLD", 3, 0), 3);
    ASSERT_EQ(c.remove(), 0) << std::strerror(errno);
    EXPECT_EQ(ReadFd(fd), "OLD bytes");
    // Writes queued behind the writer, then a truncation: it lands last.
    std::string mib(1 << 20, 'm');
    ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), 0), 1 << 20) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), 1 << 20), 1 << 20) << std::strerror(errno);
    EXPECT_EQ(SizeOf(fd, ""), 2 << 20);
    ASSERT_EQ(::ftruncate(fd, 0), 0) << std::strerror(errno);
    EXPECT_EQ(SizeOf(fd, ""), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 0), 3);
    EXPECT_EQ(ReadFd(fd), "end");
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    // The listing never shows what is kept for the open descriptor.
    std::vector<std::string> listed;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) listed.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : listed) EXPECT_EQ(n.find("hidden"), std::string::npos) << n;
    EXPECT_EQ(NamesOnceClosed(), c.left);
    if (!c.left.empty()) {
      EXPECT_EQ(fs.Data("/f"), "the new one");
    }
    ::unlink(at("f").c_str());
  }
}

TEST_F(FilesTest, CallsWaitForTheFilesWritesWhateverItsNameIsNow) {
  // Writes to "slow" take 300 ms each; they are still queued when the file
  // is renamed and looked at under its new name.
  fs.Put("/slow", "");
  int fd = ::open(at("slow").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string piece(1 << 16, 'p');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), i << 16), 1 << 16);
  ASSERT_EQ(::rename(at("slow").c_str(), at("moved").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 4 << 16), 1 << 16);
  EXPECT_EQ(SizeOf(fd, ""), 5 << 16);
  EXPECT_EQ(SizeOf(AT_FDCWD, at("moved")), 5 << 16);
  // Truncated under its new name: the writes queued before land first.
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 5 << 16), 1 << 16);
  ASSERT_EQ(::truncate(at("moved").c_str(), 1), 0);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(fs.Data("/moved"), "p");
}

TEST_F(FilesTest, AFileWithTwoNamesReadsTheLatestThroughEither) {
  int w = WriterOfTwoNames();
  ASSERT_GE(w, 0) << std::strerror(errno);
  std::string news(200, 'n');
  ASSERT_EQ(::pwrite(w, news.data(), 200, 0), 200);   // queued behind the writer
  EXPECT_EQ(SizeOf(AT_FDCWD, at("b")), 200) << "the other name shows the size from before the write";
  ASSERT_EQ(::pwrite(w, "N", 1, 0), 1);
  int r = ::open(at("b").c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  EXPECT_EQ(ReadFd(r), "N" + news.substr(1));
  ::close(r);
  EXPECT_EQ(::close(w), 0);
  EXPECT_EQ(fs.stale, 0) << "a call went to the file while its writes were in flight";
}

// The other name's stat answered while a write to the file was landing is
// asked again, even when that write is done by the time the answer is back.
TEST_F(FilesTest, AStatAnsweredWhileAWriteLandsIsAskedAgain) {
  int w = WriterOfTwoNames();
  ASSERT_GE(w, 0) << std::strerror(errno);
  std::string news(200, 'n');
  fs.statDuringWrites = true;
  ASSERT_EQ(::pwrite(w, news.data(), 200, 0), 200);  // queued behind the writer
  ASSERT_TRUE(testing::WaitUntilTrue([&] { return fs.Writing("/b"); }))
      << "the queued write never reached the file system";
  // A first look at the name: its lookup's answer is all that stat sees.
  struct stat st;
  ASSERT_EQ(::stat(at("b").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 200) << "the size from before the write came back";
  EXPECT_EQ(::close(w), 0);
}

// Many entries, so that the listing reaches the kernel in several parts;
// the files changed come last.
TEST_F(FilesTest, AListingNeverBringsBackASizeOlderThanAChangeMadeDuringIt) {
  for (int i = 0; i < 400; ++i) fs.Put("/e" + std::to_string(1000 + i), "x");
  fs.Put("/y1", std::string(100, 'y'));
  fs.Put("/ya", std::string(5000, 'a'));
  fs.Put("/zz", std::string(10, 'z'));
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  ASSERT_NE(::readdir(d), nullptr);  // the listing is read now
  ASSERT_EQ(::truncate(at("y1").c_str(), 0), 0) << std::strerror(errno);
  ASSERT_EQ(::rename(at("ya").c_str(), at("zz").c_str()), 0) << std::strerror(errno);
  int n = 1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  EXPECT_GE(n, 400);
  int fd = ::open(at("y1").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "ok", 2), 2);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(fs.Data("/y1"), "ok");
  struct stat st;
  ASSERT_EQ(::stat(at("zz").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  std::ifstream in(at("zz"), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got.size(), 5000u);
}

// The thread's current system call, as /proc shows it; -1 when it runs.
long SyscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return in >> nr ? nr : -1;
}

TEST_F(FilesTest, CallsWaitingForABusyFileHoldUpNoOtherFile) {
  fs.Put("/slow", "");
  fs.Put("/other", "o");
  int fd = ::open(at("slow").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string piece(1 << 20, 'p');
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 0), 1 << 20);
  // The file's writes now wait until the test lets them go.
  auto release = [&] {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.hold = false;
    fs.held.notify_all();
  };
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.hold = true;
  }
  for (int i = 1; i < 4; ++i) ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), int64_t{i} << 20), 1 << 20);
  // More callers than the library's loop keeps threads by default, each
  // waiting for the busy file's writes.
  constexpr int kWaiters = 16;
  std::vector<std::thread> waiters;
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      struct statx sx;
      ::statx(AT_FDCWD, at("slow").c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
    });
  }
  bool waiting = testing::WaitUntilTrue([&] {
    for (auto& t : tids) {
      if (t == 0 || SyscallOf(t) != SYS_statx) return false;
    }
    return true;
  });
  auto other = std::async(std::launch::async, [&] { return SizeOf(AT_FDCWD, at("other")); });
  // An unrelated stat is never kept waiting for the busy file.
  bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release();
  EXPECT_TRUE(waiting) << "waited 10 s for every caller to be in its stat";
  EXPECT_TRUE(answered) << "waited 30 s for a stat of another file";
  for (auto& t : waiters) t.join();
  EXPECT_EQ(other.get(), 1);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(FilesTest, AnErrorGoesToTheWritersOnlyAndOnlyFsyncClearsIt) {
  fs.Put("/f", "");
  fs.failAt = 1 << 20;
  int ro = ::open(at("f").c_str(), O_RDONLY);
  int reader = ::open(at("f").c_str(), O_RDWR);  // reads only
  int w = ::open(at("f").c_str(), O_WRONLY);
  ASSERT_TRUE(ro >= 0 && reader >= 0 && w >= 0) << std::strerror(errno);
  std::string piece(1 << 20, 'x');
  ASSERT_EQ(::pwrite(w, piece.data(), piece.size(), 0), 1 << 20);
  ASSERT_EQ(::pwrite(w, piece.data(), piece.size(), 1 << 20), 1 << 20);  // fails behind the writer
  char c;
  ASSERT_EQ(::pread(reader, &c, 1, 0), 1);
  // A child's copy of the writer's descriptor closes: it hears of the error,
  // which stays for the writer.
  int copy = ::dup(w);
  errno = 0;
  EXPECT_EQ(::close(copy), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(::fsync(w), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::fsync(w), 0) << "fsync did not clear the error it reported";
  EXPECT_EQ(::fsync(ro), 0) << std::strerror(errno);
  EXPECT_EQ(::close(reader), 0) << std::strerror(errno);
  EXPECT_EQ(::close(ro), 0) << std::strerror(errno);
  EXPECT_EQ(::close(w), 0) << std::strerror(errno);
}

TEST_F(FilesTest, AFlushNeverClearsTheErrorForTheWriter) {
  fs.Put("/f", "");
  fs.failAt = 1 << 20;
  int w = ::open(at("f").c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  std::string piece(1 << 20, 'x');
  ASSERT_EQ(::pwrite(w, piece.data(), piece.size(), 0), 1 << 20);
  ASSERT_EQ(::pwrite(w, piece.data(), piece.size(), 1 << 20), 1 << 20);
  // Each copy closed first reports it; so does the writer's own close.
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(::close(::dup(w)), -1) << i;
    EXPECT_EQ(errno, ENOSPC) << i;
  }
  errno = 0;
  EXPECT_EQ(::close(w), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FilesTest, UnmountEndsTheLoopWithAFileStillOpenAndKeepsItsWrites) {
  fs.Put("/f", "");
  int fd = ::open(at("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string piece(1 << 16, 'q');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), i << 16), 1 << 16);
  // Unlinked while open too: kept under a hidden name until the end.
  ASSERT_EQ(::unlink(at("f").c_str()), 0);
  fs.Put("/g", "");
  int g = ::open(at("g").c_str(), O_WRONLY);
  ASSERT_GE(g, 0);
  ASSERT_EQ(::pwrite(g, piece.data(), piece.size(), 0), 1 << 16);
  ASSERT_EQ(::pwrite(g, piece.data(), piece.size(), 1 << 16), 1 << 16);
  EXPECT_TRUE(host.Unmount());
  EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "waited 30 s for the loop to end after the unmount";
  EXPECT_EQ(fs.Data("/g"), piece + piece);
  EXPECT_EQ(fs.Names(), std::vector<std::string>{"/g"});
  ::close(fd);
  ::close(g);
}

TEST_F(FilesTest, UnmountWaitsForQueuedWritesNoLongerThanOneCallsDeadline) {
  fs.Put("/slow", "");
  fs.deadline = std::chrono::seconds(2);
  int fd = ::open(at("slow").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string piece(1 << 20, 's');
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 0), 1 << 20);
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.hold = true;  // the owner stops answering
  }
  for (int i = 1; i < 12; ++i) ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), int64_t{i} << 20), 1 << 20);
  auto unmounted = std::async(std::launch::async, [&] { return host.Unmount(); });
  bool returned = unmounted.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> l(fs.mu);
    fs.hold = false;
    fs.held.notify_all();
  }
  EXPECT_TRUE(returned) << "waited 45 s for an unmount whose owner stopped answering";
  EXPECT_TRUE(unmounted.get());
  ::close(fd);
}

}  // namespace
}  // namespace kelpa::platform::fuse
