// scripts/local-server (what scripts/run starts the local server with): the
// server outlives the terminal session that started it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace kelpa::testing {
namespace {

bool Listens(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something listens on the loopback port.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Session id and controlling terminal of pid, from /proc/PID/stat.
bool SessionOf(pid_t pid, long* session, long* tty) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. The fields after ") " are state, ppid, pgrp, session and tty_nr.
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream rest(all.substr(close_paren + 2));
  std::string state;
  long ppid, pgrp;
  // A tty_nr of 0 means the process has no controlling terminal.
  return static_cast<bool>(rest >> state >> ppid >> pgrp >> *session >> *tty);
}

TEST(LocalServerTest, TheServerOutlivesTheTerminalThatStartedIt) {
  TempDir data;
  const std::string script = std::string(KELPA_SOURCE_DIR) + "/scripts/local-server";
  ASSERT_FALSE(Listens(4443)) << "a server already listens in this namespace";

  // A terminal session whose leader starts the server and then stays in
  // front, as Tovari does after scripts/run.
  int master = -1;
  // forkpty puts the child in a new session with the pty as its controlling terminal, so the
  // leader's pid is also its session id.
  pid_t leader = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setenv("KELPA_SERVER_DATA", data.path().c_str(), 1);
    // exec sleep keeps the session leader alive after the script returns, so the terminal has a
    // foreground process.
    const std::string cmd = "'" + script + "' '" + KELPA_BIN_DIR + "' && exec sleep 600";
    execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails.
    _exit(127);
  }

  // The script's output names the server's process id.
  std::string out;
  pid_t server = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t at = out.find("stop it with: kill ");
    size_t eol = at == std::string::npos ? at : out.find('\n', at);
    // The pid follows the 19-character marker: "stop it with: kill 4321\n" gives 4321.
    if (eol != std::string::npos) server = std::stoi(out.substr(at + 19, eol - at - 19));
  }
  ASSERT_GT(server, 0) << "the script's output: " << out;
  bool listening = false;
  // 300 tries at 50 ms apart give the 15 s the message names.
  for (int i = 0; i < 300 && !listening; i++) {
    listening = Listens(4443);
    if (!listening) usleep(50000);
  }
  ASSERT_TRUE(listening) << "the server never listened on 4443 (waited 15 s)";

  long session = 0, tty = 0;
  ASSERT_TRUE(SessionOf(server, &session, &tty));
  EXPECT_NE(session, leader) << "the server is in the terminal's session";
  EXPECT_EQ(tty, 0) << "the server has a controlling terminal";

  // The terminal ends: its session leader is hung up and gone.
  close(master);
  int status = 0;
  bool reaped = false;
  // 200 polls at 50 ms apart give 10 s.
  for (int i = 0; i < 200 && !reaped; i++) {
    reaped = waitpid(leader, &status, WNOHANG) == leader;
    if (!reaped) usleep(50000);
  }
  // The leader is killed and reaped so no child is left, while reaped stays false and the
  // assertion below fails.
  if (!reaped) kill(leader, SIGKILL), waitpid(leader, &status, 0);
  ASSERT_TRUE(reaped) << "the terminal's session leader outlived its terminal (waited 10 s)";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

  // Signal 0 only checks that the server process still exists.
  EXPECT_EQ(kill(server, 0), 0);
  EXPECT_TRUE(Listens(4443)) << "the server stopped with the terminal";
  std::ifstream log(data.path() + "/server.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("stopping"), std::string::npos) << logged;
  // Stops the server this test started.
  kill(server, SIGTERM);
}

}  // namespace
}  // namespace kelpa::testing
