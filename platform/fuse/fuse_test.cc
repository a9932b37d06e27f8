#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <gtest/gtest.h>

#include "platform/fuse/folder.h"
#include "platform/fuse/host.h"
#include "platform/fuse/testing.h"

namespace kelpa::platform::fuse {
namespace {

// One read-only file "/hello"; remembers who asked.
class HelloFS : public FileSystem {
 public:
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
  int Open(const std::string& path, int, uint64_t* fh) override {
    *fh = 7;
    return path == "/hello" ? 0 : -ENOENT;
  }
  int Read(const std::string&, char* buf, size_t size, int64_t off, uint64_t fh) override {
    if (fh != 7) return -EBADF;
    if (off >= static_cast<int64_t>(text.size())) return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
  }

  const std::string text = "hi there\n";
  std::atomic<bool> seen{false};
  uid_t uid = 99;
  gid_t gid = 99;
};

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
  void TearDown() override {
    host.Unmount();
    if (running.valid()) running.wait();
  }

  void mount(const std::string& point, std::vector<std::string> options = {}) {
    running = std::async(std::launch::async, [=, this] { return host.Mount(point, options); });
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
  EXPECT_FALSE(host.Unmount());
  mount("", {"--VolumePrefix=\\kelpa\\a@b"});
  ASSERT_TRUE(testing::WaitMounted(folder));
  EXPECT_EQ(slurp(folder + "/hello"), fs.text);
  EXPECT_TRUE(fs.seen);
  EXPECT_EQ(fs.uid, ::getuid());
  EXPECT_EQ(fs.gid, ::getgid());
  uid_t u;
  gid_t g;
  EXPECT_FALSE(CallerIds(&u, &g));

  EXPECT_TRUE(host.Unmount());
  EXPECT_FALSE(IsMounted(folder));
  EXPECT_FALSE(host.Unmount());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(FuseHostTest, FoldersInUseAreRefused) {
  const std::string folder = home.path() + "/kelpa/Z";
  EXPECT_FALSE(InUse(folder));
  EXPECT_EQ(LogicalDrives(), 0u);
  // Not empty.
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(InUse(folder));
  std::ofstream(folder + "/left-over") << "x";
  EXPECT_TRUE(InUse(folder));
  Host other(&fs);
  EXPECT_FALSE(other.Mount("Z:", {}));
  EXPECT_TRUE(std::filesystem::exists(folder + "/left-over"));
  std::filesystem::remove(folder + "/left-over");
  // Not a folder.
  std::ofstream(home.path() + "/kelpa/D") << "x";
  EXPECT_TRUE(InUse(home.path() + "/kelpa/D"));
  EXPECT_EQ(LogicalDrives(), 1u << 3);

  // Already a mount: a second host must not stack on the first.
  mount("Z:");
  ASSERT_TRUE(testing::WaitMounted(folder));
  EXPECT_TRUE(InUse(folder));
  EXPECT_EQ(LogicalDrives(), (1u << 3) | (1u << 25));
  EXPECT_FALSE(other.Mount("Z:", {}));
  EXPECT_FALSE(other.Mount("z:", {}));
  EXPECT_EQ(testing::TempHome::mountsBelow(home.path()).size(), 1u);
  EXPECT_EQ(slurp(folder + "/hello"), fs.text);
  // A folder it did not make stays after the unmount.
  EXPECT_TRUE(host.Unmount());
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(FuseHostTest, AMountEndedFromOutsideEndsTheHost) {
  const std::string folder = home.path() + "/kelpa/Y";
  mount("Y:");
  ASSERT_TRUE(testing::WaitMounted(folder));
  ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(host.Unmount());
}

}  // namespace
}  // namespace kelpa::platform::fuse
