/*
 * Each test gets a fresh temporary XDG_DATA_HOME, so the key file is created under it. The tests
 * check that a sealed value round-trips, the key's file modes, that unprefixed values pass
 * through, how tampered and undecodable values are refused, and that forked processes racing to
 * create the key all seal under the one left on disk.
 */
#include "platform/dataprotect/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace kelpa::platform {
namespace {

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dptestXXXXXX";
    dir_ = mkdtemp(tmpl);
    // UserKeyPath follows this variable, so no test touches the real user's key.
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DataProtectTest, SealsAndOpensWithAPrivateKeyFile) {
  auto sealed = Seal("secret-token");
  ASSERT_TRUE(sealed.ok()) << sealed.status().message();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  auto plain = Unseal(*sealed);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "secret-token");

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/kelpa/user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/kelpa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectTest, PlainValuesPassThrough) {
  // Valid Base64 such as "AAECAwQ=" carries no prefix and must come back unchanged.
  for (std::string v : {"", "abc123", "AAECAwQ=", "0123456789abcdef"}) {
    EXPECT_FALSE(IsSealed(v));
    auto out = Unseal(v);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, v);
  }
}

TEST_F(DataProtectTest, TamperedValueIsRefused) {
  auto sealed = Seal("x");
  ASSERT_TRUE(sealed.ok());
  std::string bad = *sealed;
  // Changing one Base64 character near the end alters the tag, so the GCM check fails with
  // kDataLoss. "!!" fails decoding instead, with a different code.
  bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
  auto refused = Unseal(bad);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(SealedElsewhere(refused.status()));
  auto undecodable = Unseal(std::string(kSealedPrefix) + "!!");
  EXPECT_FALSE(undecodable.ok());
  EXPECT_FALSE(SealedElsewhere(undecodable.status()));
}

// Reads a child's whole output, giving up after timeout_ms.
std::string ReadAll(int fd, int timeout_ms) {
  // The remaining time is recomputed each pass; the loop returns at end of file (the child
  // exited), at the timeout, or on a read error.
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return out;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Processes of two profiles starting at once each create the key; whatever
// each of them seals must open with the one key that ends up on disk.
TEST_F(DataProtectTest, ProcessesCreatingTheKeyAtOnceAllUseTheKeyOnDisk) {
  constexpr int kRounds = 15, kProcs = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A folder per round: this process then reads each round's key afresh.
    std::string data = dir_ + "/round" + std::to_string(round);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The go pipe is a start gate: each child's read blocks until the parent closes both ends and
    // the read returns end of file.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    std::vector<int> outs;
    for (int i = 0; i < kProcs; ++i) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        close(out[0]);
        char c;
        (void)!read(go[0], &c, 1);  // all start when the parent closes its end
        auto sealed = Seal("secret-" + std::to_string(i));
        std::string text = sealed.ok() ? *sealed : "error: " + sealed.status().message();
        (void)!write(out[1], text.data(), text.size());
        // _exit skips the test framework's exit handlers in the forked copy.
        _exit(0);
      }
      // The parent drops the write end so that ReadAll sees end of file once the child exits.
      close(out[1]);
      kids.push_back(pid);
      outs.push_back(out[0]);
    }
    close(go[0]);
    close(go[1]);
    for (int i = 0; i < kProcs; ++i) {
      std::string sealed = ReadAll(outs[i], 10000);
      close(outs[i]);
      ASSERT_TRUE(IsSealed(sealed)) << "round " << round << " process " << i << ": " << sealed;
      // The parent loads this round's key from disk for the first time here, so each child's text
      // opens only if it was sealed under the key that won the link.
      auto plain = Unseal(sealed);
      ASSERT_TRUE(plain.ok()) << "round " << round << " process " << i << ": " << plain.status().message();
      EXPECT_EQ(*plain, "secret-" + std::to_string(i));
    }
    for (pid_t pid : kids) {
      int st = 0;
      pid_t done = 0;
      // Up to 100 polls of 100 ms, 10 s in all, before the child is killed.
      for (int t = 0; t < 100 && (done = waitpid(pid, &st, WNOHANG)) == 0; ++t) usleep(100000);
      if (done == 0) kill(pid, SIGKILL), waitpid(pid, &st, 0);
      ASSERT_EQ(done, pid) << "a sealing process did not end within 10 s";
    }
    // Only user.key may remain; any leftover temporary key file from mkostemp fails the test.
    for (const auto& e : std::filesystem::directory_iterator(data + "/kelpa"))
      EXPECT_EQ(e.path().filename(), "user.key") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace kelpa::platform
