// A localfs share mounted through a real FUSE mount, its owner a process of
// its own on loopback gRPC.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>

#include "desktop/internal/localfs/flusher.h"
#include "desktop/internal/localfs/open_linux.h"
#include "desktop/internal/mount/host.h"
#include "desktop/internal/mount/remotefs.h"
#include "platform/fuse/folder.h"
#include "platform/fuse/testing.h"

// posix_spawn below is given the test's own environment through this.
extern char** environ;

namespace kelpa::mount {
namespace {

namespace fs = std::filesystem;
using localfs::Fd;

// fs_owner serving one folder; killed on destruction.
class Owner {
 public:
  Owner(const std::string& folder, const std::string& perm) {
    // fs_owner is expected next to the test binary.
    std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "fs_owner";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end. The dup2 copy does not carry O_CLOEXEC, so
    // it survives the exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {exe.data(), const_cast<char*>(folder.c_str()), const_cast<char*>(perm.c_str()), nullptr};
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Reads one byte at a time up to the newline, so nothing after the first line is consumed; the
    // zeroed buffer keeps the string terminated.
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    ::close(out[0]);
    // Expects a first line of the form "port N". If spawn or read fails, port stays 0, which
    // mount() checks for.
    std::sscanf(line, "port %d", &port);
  }
  ~Owner() { kill(); }
  // SIGKILL followed by waitpid reaps the child. Setting pid to -1 makes later calls, including
  // the destructor's, do nothing.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
  int port = 0;
};

struct Shell {
  int status;
  std::string out;
};

// Runs cmd through the shell with stderr merged into out. status is pclose's wait status, so 0
// means the command exited with 0.
Shell sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  Shell r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string sha256(const std::string& path) {
  Shell r = sh("sha256sum '" + path + "'");
  // The first 64 characters are the hex digest. On failure the text cannot equal a real digest, so
  // the comparison fails and shows the output.
  return r.status == 0 ? r.out.substr(0, 64) : "failed: " + r.out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeRandom(const fs::path& p, size_t size) {
  // A fixed seed gives the same bytes on every run. Bytes past the last whole 8 stay zero; every
  // size used here is a multiple of 8.
  std::mt19937_64 rng(42);
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(p, std::ios::binary) << data;
}

// A disk for the owner's share folder that shows what reaches it: files
// kept in memory, every fsync recorded with the size the file had then,
// and an error it can be told to give.
class RecordingDisk : public platform::fuse::FileSystem {
 public:
  struct Sync {
    std::string path;
    bool datasync;
    size_t size;
  };

  // Only the root is a directory; every other known path is a regular file, so the disk is flat.
  int Getattr(const std::string& path, struct stat* st, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    std::memset(st, 0, sizeof *st);
    if (path == "/") {
      st->st_mode = S_IFDIR | 0755;
      return 0;
    }
    auto it = files.find(path);
    if (it == files.end()) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(it->second.size());
    return 0;
  }
  // Lists every file name without its leading "/", in map order, and stops once fill returns
  // false.
  int Readdir(const std::string&, const platform::fuse::Filler& fill, int64_t, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& [path, data] : files)
      if (!fill(path.substr(1), nullptr)) break;
    return 0;
  }
  int Opendir(const std::string&, uint64_t* fh) override {
    *fh = 0;
    return 0;
  }
  int Releasedir(const std::string&, uint64_t) override { return 0; }
  // Only checks that the file exists; handles are a constant and unused.
  int Open(const std::string& path, int, uint64_t* fh) override {
    std::lock_guard<std::mutex> l(mu);
    *fh = 1;
    return files.count(path) ? 0 : -ENOENT;
  }
  // Creating an existing file empties it, as O_TRUNC would.
  int Create(const std::string& path, int, mode_t, uint64_t* fh) override {
    std::lock_guard<std::mutex> l(mu);
    files[path].clear();
    *fh = 1;
    return 0;
  }
  // An offset at or past the end reads 0 bytes. Otherwise it reads up to the end: size 10, off 8,
  // request 4 gives 2.
  int Read(const std::string& path, char* buf, size_t size, int64_t off, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    const std::string& d = files[path];
    if (off >= static_cast<int64_t>(d.size())) return 0;
    size_t n = std::min(size, d.size() - static_cast<size_t>(off));
    std::memcpy(buf, d.data() + off, n);
    return static_cast<int>(n);
  }
  // Grows the file with zeros up to off + size first. Writing 3 bytes at 5 into a 2-byte file
  // leaves 8 bytes, with 3 zeros between.
  int Write(const std::string& path, const char* buf, size_t size, int64_t off, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    std::string& d = files[path];
    if (d.size() < static_cast<size_t>(off) + size) d.resize(static_cast<size_t>(off) + size);
    std::memcpy(d.data() + off, buf, size);
    return static_cast<int>(size);
  }
  int Truncate(const std::string& path, int64_t size, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    files[path].resize(static_cast<size_t>(size));
    return 0;
  }
  // Records the size at the moment of the call, so tests can tell whether writes had landed before
  // the sync. It returns fsyncError, letting a test inject a failure.
  int Fsync(const std::string& path, bool datasync, uint64_t) override {
    std::lock_guard<std::mutex> l(mu);
    syncs.push_back({path, datasync, files[path].size()});
    return fsyncError;
  }
  int Release(const std::string&, uint64_t) override { return 0; }
  int Utimens(const std::string&, const struct timespec[2], uint64_t) override { return 0; }
  int Chmod(const std::string&, mode_t, uint64_t) override { return 0; }

  // mu guards files, syncs and fsyncError; tests take it before reading or changing them.
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<Sync> syncs;
  int fsyncError = 0;
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ownerDir = fs::path(home.path()) / "owner";
    local = fs::path(home.path()) / "local";
    fs::create_directories(ownerDir);
    fs::create_directories(local);
    std::ofstream(ownerDir / "hello.txt") << "hello, world\n";
  }

  void TearDown() override {
    // The mount is stopped before the owner is killed, so the remote file system stops calling it
    // first.
    if (mounter) {
      mounter->Stop();
      EXPECT_TRUE(mounter->Wait(std::chrono::seconds(30)));
    }
    if (diskMount) {
      // The owner lets go of the disk before it goes.
      if (owner) owner->kill();
      diskMount->Stop();
      EXPECT_TRUE(diskMount->Wait(std::chrono::seconds(30)));
    }
  }

  // The owner's share folder becomes a disk that records what reaches it.
  std::shared_ptr<RecordingDisk> recordingDisk() {
    // Must run before mount(): it points ownerDir at the disk mount's folder under the temp home,
    // and mount() hands ownerDir to the owner.
    auto disk = std::make_shared<RecordingDisk>();
    diskMount = New(disk);
    EXPECT_TRUE(diskMount->Start("Y:", {}).ok());
    ownerDir = fs::path(home.path()) / "kelpa" / "Y";
    return disk;
  }

  // Starts the owner and mounts its share; gives the mount's folder.
  std::string mount(const std::string& perm, const std::string& point = "Z:",
                    const std::vector<std::string>& options = {}) {
    owner = std::make_unique<Owner>(ownerDir.string(), perm);
    EXPECT_NE(owner->port, 0);
    grpc::ChannelArguments args;
    // Both limits are raised to 64 MiB, above gRPC's default receive limit.
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(owner->port),
                                             grpc::InsecureChannelCredentials(), args);
    mounter = New(NewRemoteFS(channel, "share"));
    Status st = mounter->Start(point, options);
    EXPECT_TRUE(st.ok()) << st.message();
    // Gives the path where the mount appears for this point and options. On error it is empty, so
    // later shell calls fail visibly.
    auto folder = platform::fuse::MountFolder(point, options);
    return folder.ok() ? *folder : "";
  }

  platform::fuse::testing::TempHome home;
  fs::path ownerDir, local;
  std::unique_ptr<Owner> owner;
  std::unique_ptr<Mounter> mounter;
  std::unique_ptr<Mounter> diskMount;  // the owner's disk, when recorded
};

TEST_F(MountTest, ShellToolsWorkThroughTheMount) {
  writeRandom(ownerDir / "big.bin", 24 << 20);
  std::string dir = mount("rw");
  const std::string L = local.string();

  Shell r = sh("ls '" + dir + "'");
  EXPECT_EQ(r.status, 0);
  // ls sorts names, so the order is fixed.
  EXPECT_EQ(r.out, "big.bin\nhello.txt\n");
  r = sh("cat '" + dir + "/hello.txt'");
  EXPECT_EQ(r.out, "hello, world\n");

  // Large copies both ways arrive intact.
  ASSERT_EQ(sh("cp '" + dir + "/big.bin' '" + L + "/copy.bin'").status, 0);
  EXPECT_EQ(sha256(L + "/copy.bin"), sha256((ownerDir / "big.bin").string()));
  ASSERT_EQ(sh("cp '" + L + "/copy.bin' '" + dir + "/up.bin'").status, 0);
  EXPECT_EQ(sha256((ownerDir / "up.bin").string()), sha256(L + "/copy.bin"));

  // Overwriting a longer file leaves nothing of the old one behind.
  ASSERT_EQ(sh("printf abc > '" + dir + "/hello.txt'").status, 0);
  EXPECT_EQ(readAll(ownerDir / "hello.txt"), "abc");

  ASSERT_EQ(sh("mkdir '" + dir + "/newdir'").status, 0);
  EXPECT_TRUE(fs::is_directory(ownerDir / "newdir"));
  ASSERT_EQ(sh("mv '" + dir + "/up.bin' '" + dir + "/newdir/moved.bin'").status, 0);
  EXPECT_FALSE(fs::exists(ownerDir / "up.bin"));
  ASSERT_EQ(sh("truncate -s 1000 '" + dir + "/newdir/moved.bin'").status, 0);
  EXPECT_EQ(fs::file_size(ownerDir / "newdir" / "moved.bin"), 1000u);
  r = sh("stat -c %s '" + dir + "/newdir/moved.bin'");
  EXPECT_EQ(r.out, "1000\n");
  ASSERT_EQ(sh("rm '" + dir + "/newdir/moved.bin'").status, 0);
  ASSERT_EQ(sh("rmdir '" + dir + "/newdir'").status, 0);
  EXPECT_FALSE(fs::exists(ownerDir / "newdir"));
  // rmdir on a regular file must fail and leave the file in place.
  r = sh("rmdir '" + dir + "/hello.txt'");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(fs::exists(ownerDir / "hello.txt"));

  r = sh("df -P '" + dir + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kelpa"), std::string::npos) << r.out;
}

TEST_F(MountTest, ReadOnlyShareUnderANetworkPath) {
  // With an empty point, the folder comes from the volume's network path under the temp home.
  std::string dir = mount("ro", "", VolumeOpts("\\kelpa\\li_ming@photos"));
  EXPECT_EQ(dir, home.path() + "/kelpa/net/li_ming@photos");
  EXPECT_EQ(sh("cat '" + dir + "/hello.txt'").out, "hello, world\n");

  struct Case {
    const char* what;
    std::function<int()> op;
  };
  const std::string f = dir + "/hello.txt";
  const Case cases[] = {
      {"open for writing", [&] { Fd fd(::open(f.c_str(), O_WRONLY)); return fd.get(); }},
      {"create", [&] { Fd fd(::open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644)); return fd.get(); }},
      {"mkdir", [&] { return ::mkdir((dir + "/d").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink(f.c_str()); }},
      {"rename", [&] { return ::rename(f.c_str(), (dir + "/moved").c_str()); }},
      {"truncate", [&] { return ::truncate(f.c_str(), 0); }},
  };
  // Every write-type operation must fail with EACCES. Afterwards the owner's folder must still
  // hold only the unchanged hello.txt.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.op(), -1) << c.what;
    EXPECT_EQ(errno, EACCES) << c.what;
  }
  EXPECT_EQ(readAll(ownerDir / "hello.txt"), "hello, world\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(ownerDir), fs::directory_iterator()), 1);

  // The same network path cannot be mounted twice.
  auto second = New(NewRemoteFS(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), "share"));
  // The failure surfaces as the generic mount failure message.
  EXPECT_EQ(second->Start("", VolumeOpts("\\kelpa\\li_ming@photos")).message(),
            "mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
}

// fsync on the mount returns once the owner's own fsync did: the owner's
// share folder is a disk that records what reaches it.
TEST_F(MountTest, FsyncReachesTheOwnersDisk) {
  auto disk = recordingDisk();
  std::string dir = mount("rw");
  {
    // The first fsync follows 5 MiB of writes and must see the full size on the disk; the
    // fdatasync that follows must see 4 more bytes.
    Fd fd(::open((dir + "/doc").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    std::vector<char> buf(5 << 20, 'd');
    ASSERT_EQ(::write(fd.get(), buf.data(), buf.size()), 5 << 20);
    EXPECT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), "tail", 4), 4);
    EXPECT_EQ(::fdatasync(fd.get()), 0) << std::strerror(errno);
    {
      std::lock_guard<std::mutex> l(disk->mu);
      ASSERT_EQ(disk->syncs.size(), 2u);
      EXPECT_EQ(disk->syncs[0].path, "/doc");
      EXPECT_FALSE(disk->syncs[0].datasync);
      EXPECT_EQ(disk->syncs[0].size, size_t{5} << 20) << "synced before the writes had landed";
      EXPECT_TRUE(disk->syncs[1].datasync);
      EXPECT_EQ(disk->syncs[1].size, (size_t{5} << 20) + 4);
      // Set under mu. From here the disk's fsync fails, and the program's next fsync must report
      // EIO.
      disk->fsyncError = -EIO;
    }
    // The disk's failure reaches the program that asked.
    ASSERT_EQ(::write(fd.get(), "more", 4), 4);
    errno = 0;
    EXPECT_EQ(::fsync(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
  }
}

// A large write goes to the owner's disk while it comes, without an fsync
// from the writer; a sync that failed behind him reaches his own fsync.
TEST_F(MountTest, ALargeWriteIsPutOnTheOwnersDiskAsItComes) {
  auto disk = recordingDisk();
  std::string dir = mount("rw");
  auto syncs = [&] {
    std::lock_guard<std::mutex> l(disk->mu);
    return disk->syncs.size();
  };
  Fd fd(::open((dir + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  std::vector<char> buf(1 << 20, 'b');
  auto writeOut = [&](size_t bytes) {
    for (size_t done = 0; done < bytes; done += buf.size())
      ASSERT_EQ(::write(fd.get(), buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  };
  // Three sync intervals of writing must produce at least 2 syncs by the owner with no fsync from
  // the writer. Each is a datasync of /big at no less than kSyncEvery bytes.
  writeOut(3 * localfs::kSyncEvery);
  ASSERT_TRUE(platform::fuse::testing::WaitUntilTrue([&] { return syncs() >= 2; }))
      << "the owner synced nothing behind a writer of " << 3 * localfs::kSyncEvery << " bytes";
  size_t before;
  {
    std::lock_guard<std::mutex> l(disk->mu);
    for (const RecordingDisk::Sync& s : disk->syncs) {
      EXPECT_EQ(s.path, "/big");
      EXPECT_TRUE(s.datasync);
      EXPECT_GE(s.size, localfs::kSyncEvery) << "synced before a part had landed";
    }
    // The injected error makes the next background sync fail. It is cleared before the writer's
    // own fsync, so the EIO the writer sees can only come from that earlier failed sync.
    disk->fsyncError = -EIO;
    before = disk->syncs.size();
  }
  writeOut(localfs::kSyncEvery);
  ASSERT_TRUE(platform::fuse::testing::WaitUntilTrue([&] { return syncs() > before; }))
      << "no sync behind the writer after " << localfs::kSyncEvery << " more bytes";
  {
    std::lock_guard<std::mutex> l(disk->mu);
    disk->fsyncError = 0;
  }
  errno = 0;
  EXPECT_EQ(::fsync(fd.get()), -1) << "a failed sync behind the writer was lost";
  EXPECT_EQ(errno, EIO);
  // A second fsync succeeds, so the stored failure is reported once and then dropped.
  EXPECT_EQ(::fsync(fd.get()), 0) << "the failure is told once";
}

TEST_F(MountTest, OwnerKilledDuringACopy) {
  // The copy reads 1 MiB at a time, and the owner is killed once 4 MiB are through. Reads may
  // still be served for a while after that, so copied is only bounded: at least 4 MiB and short of
  // the whole 64 MiB.
  writeRandom(ownerDir / "big.bin", 64 << 20);
  std::string dir = mount("rw");
  {
    Fd src(::open((dir + "/big.bin").c_str(), O_RDONLY));
    ASSERT_GE(src.get(), 0) << std::strerror(errno);
    Fd dst(::open((local / "copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    std::vector<char> buf(1 << 20);
    int64_t copied = 0;
    int err = 0;
    for (;;) {
      ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      ASSERT_EQ(::write(dst.get(), buf.data(), static_cast<size_t>(n)), n);
      copied += n;
      if (copied == 4 << 20) owner->kill();
    }
    EXPECT_EQ(err, EIO);
    EXPECT_LT(copied, int64_t{64} << 20);
    EXPECT_GE(copied, int64_t{4} << 20);
  }
  struct stat st;
  // With the owner gone, lookups fail with EIO. statvfs still answers, with the fixed block count
  // the test expects.
  EXPECT_EQ(::stat((dir + "/other").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  struct statvfs vs;
  ASSERT_EQ(::statvfs(dir.c_str(), &vs), 0);
  EXPECT_EQ(vs.f_blocks, 1u << 28);

  // Stop still unmounts a mount whose owner is dead and removes its folder, leaving no mounts
  // under the temp home.
  EXPECT_TRUE(mounter->Stop());
  EXPECT_FALSE(platform::fuse::IsMounted(dir));
  EXPECT_TRUE(mounter->Wait(std::chrono::seconds(30)));
  EXPECT_TRUE(platform::fuse::testing::TempHome::mountsBelow(home.path()).empty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(MountTest, StopEndsTheMountWithFilesStillOpenAndCarriesOutTheirWrites) {
  std::string dir = mount("rw");
  Fd idle(::open((dir + "/hello.txt").c_str(), O_RDONLY));
  ASSERT_GE(idle.get(), 0) << std::strerror(errno);
  Fd w(::open((dir + "/w.bin").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_GE(w.get(), 0) << std::strerror(errno);
  std::string mib(1 << 20, 'w');
  // 8 MiB are written without fsync and must all reach the owner by the time Stop returns.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(w.get(), mib.data(), mib.size()), 1 << 20);
  // Open and unlinked: kept by the owner under a hidden name till the end.
  Fd gone(::open((dir + "/gone").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_GE(gone.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((dir + "/gone").c_str()), 0);
  ASSERT_EQ(::write(gone.get(), "x", 1), 1);

  EXPECT_TRUE(mounter->Stop());
  // Wait with zero time succeeding shows Stop had already waited for the mount to end.
  EXPECT_TRUE(mounter->Wait(std::chrono::milliseconds(0))) << "Stop returned while the mount still runs";
  EXPECT_FALSE(platform::fuse::IsMounted(dir));
  EXPECT_EQ(fs::file_size(ownerDir / "w.bin"), 8u << 20);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(ownerDir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only these two names remain, so the hidden name of the open, unlinked file is gone after Stop.
  EXPECT_EQ(left, (std::vector<std::string>{"hello.txt", "w.bin"}));
}

}  // namespace
}  // namespace kelpa::mount
