#include "platform/localpipe/localpipe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kelpa::platform {
namespace {

class LocalPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipetestXXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // let another uid reach the socket folder's parent
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LocalPipeTest, NameMapsToPrivateSocket) {
  EXPECT_EQ(PipeSocketPath("\\\\.\\pipe\\kelpa-unc"), dir_ + "/kelpa/kelpa-unc");
  auto l = PipeListener::Listen("\\\\.\\pipe\\kelpa-test");
  ASSERT_TRUE(l.ok()) << l.status().message();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/kelpa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/kelpa/kelpa-test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalPipeTest, ALiveListenerKeepsItsNameAndOnlyItsOwnSocketIsRemoved) {
  const std::string name = "\\\\.\\pipe\\kelpa-shared";
  auto first = PipeListener::Listen(name);
  ASSERT_TRUE(first.ok()) << first.status().message();
  auto second = PipeListener::Listen(name);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), Code::kAlreadyExists) << second.status().message();
  EXPECT_TRUE(DialPipe(name).ok());

  // A socket that nobody serves any more is taken over.
  std::string path = PipeSocketPath(name);
  (*first).reset();
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);
  auto third = PipeListener::Listen(name);
  ASSERT_TRUE(third.ok()) << third.status().message();

  // Once the name belongs to someone else, closing leaves their socket.
  ASSERT_EQ(unlink(path.c_str()), 0);
  auto fourth = PipeListener::Listen(name);
  ASSERT_TRUE(fourth.ok()) << fourth.status().message();
  (*third)->Close();
  EXPECT_TRUE(DialPipe(name).ok());
  (*fourth)->Close();
  EXPECT_FALSE(DialPipe(name).ok());
}

TEST_F(LocalPipeTest, EchoAndCloseUnblocksAccept) {
  auto l = PipeListener::Listen("\\\\.\\pipe\\kelpa-echo");
  ASSERT_TRUE(l.ok());
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok());
    char buf[16];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE((*c)->WriteAll(buf, *n).ok());
  });
  auto c = DialPipe("\\\\.\\pipe\\kelpa-echo");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->WriteAll("ping").ok());
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  server.join();

  std::thread closer([&] { (*l)->Close(); });
  EXPECT_FALSE((*l)->Accept().ok());
  closer.join();
}

// A client that comes while the process has no descriptor left waits in
// the backlog and is taken once one is free; Accept never fails for it.
TEST_F(LocalPipeTest, AcceptWaitsOutARunOutOfDescriptors) {
  auto l = PipeListener::Listen("\\\\.\\pipe\\kelpa-short");
  ASSERT_TRUE(l.ok());
  auto c = DialPipe("\\\\.\\pipe\\kelpa-short");
  ASSERT_TRUE(c.ok());
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  int next = dup(0);
  ASSERT_GE(next, 0);
  close(next);
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(next);  // every number from here on is refused
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::atomic<bool> returned{false};
  Result<std::unique_ptr<PipeConn>> got = Status::Error("not yet");
  std::thread server([&] {
    got = (*l)->Accept();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool early = returned;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  server.join();  // bounded: the backlog holds the client, so Accept takes it now
  EXPECT_FALSE(early) << "Accept gave up while descriptors were short";
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE((*c)->WriteAll("x").ok());
  char b;
  auto n = (*got)->Read(&b, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(b, 'x');
}

TEST_F(LocalPipeTest, OtherUidIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  auto l = PipeListener::Listen("\\\\.\\pipe\\kelpa-uid");
  ASSERT_TRUE(l.ok());
  std::string path = (*l)->path();
  // Let the other uid reach the socket itself; the uid check must still hold.
  chmod((dir_ + "/kelpa").c_str(), 0755);
  chmod(path.c_str(), 0666);
  pid_t pid = fork();
  if (pid == 0) {
    if (setuid(65534) != 0) _exit(3);
    auto c = DialPipe("\\\\.\\pipe\\kelpa-uid");
    if (!c.ok()) _exit(4);
    (void)(*c)->WriteAll("x");
    char b;
    auto n = (*c)->Read(&b, 1);  // the listener closes us without a word
    _exit(n.ok() ? 5 : 0);
  }
  // Accept must not hand out the foreign peer; a same-uid dial comes next.
  std::thread own([&] {
    usleep(200000);
    auto c = DialPipe("\\\\.\\pipe\\kelpa-uid");
    ASSERT_TRUE(c.ok());
    (void)(*c)->WriteAll("own");
    usleep(100000);
  });
  auto c = (*l)->Accept();
  ASSERT_TRUE(c.ok());
  char buf[8];
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "own");
  own.join();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelpa::platform
