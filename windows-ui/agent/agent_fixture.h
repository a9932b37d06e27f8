// Test helpers: private per-user folders, a real kelpa-agent process, the
// link probe, and the offscreen platform for Qt Test mains.
#pragma once

#include <sys/types.h>

#include <QProcess>
#include <QString>
#include <string>
#include <vector>

namespace kp::testing {

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and TMPDIR in a new
// temporary folder for the object's lifetime; removed afterwards.
class TempUser {
 public:
  static constexpr int kVarCount = 5;
  TempUser();
  ~TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;
  const std::string& root() const { return root_; }
  std::string EndpointPath() const;

 private:
  std::string root_;
  std::string saved_[kVarCount];
};

// A kelpa-agent started by the test; ended (SIGTERM, then SIGKILL) when the
// object goes.
class RealAgent {
 public:
  // Starts the agent beside the UI tests and waits for its endpoint and pipe.
  RealAgent();
  ~RealAgent();
  pid_t pid() const { return pid_; }
  bool running() const;
  void Terminate();

 private:
  pid_t pid_ = 0;
};

// A kelpa-server on the built-in address (run the test in its own network
// namespace), its data in a temporary folder; stopped when the object goes.
class RealServer {
 public:
  RealServer();
  ~RealServer();
  // The last verification code "sent" to phone.
  std::string LastCode(const std::string& phone) const;

 private:
  std::string data_;
  QProcess proc_;
};

// Registers a user through the running agent (code from the server's
// outbox); the agent is then logged in.
void RegisterThroughAgent(const RealServer& server, const std::string& username);
// The same through the UI's own client (kp::Agent), which stays logged in;
// the new user's id.
std::string RegisterUiUser(const RealServer& server, const std::string& username,
                           const std::string& displayName, const std::string& phone);

bool ProcessAlive(pid_t pid);
// The children of a process, from every one of its threads.
std::vector<pid_t> Children(qint64 pid);
// Kills, when the scope ends, whichever of pids is still a kelpa-agent (a
// failed test must not leave agents behind).
struct EndAgentsOnExit {
  std::vector<pid_t>& pids;
  ~EndAgentsOnExit();
};
// The endpoint file names a pipe that accepts a connection.
bool EndpointAnswers();  // true also for a zombie
// Path of the agent binary the UI tests use.
std::string AgentBinary();

// The link probe copied into its own program folder.
class Probe {
 public:
  // dir gets a copy of agentlink-probe; agent, when not empty, is linked to
  // as dir/kelpa-agent.
  Probe(const std::string& dir, const std::string& agent);
  ~Probe();
  // Waits for the next output line.
  std::string ReadLine();
  void Send(const std::string& command);
  bool Finish();  // closes stdin, waits for the exit

 private:
  QProcess proc_;
};

// Points the offscreen platform at one screen of the given size and DPI,
// with Qt's own scaling off. Call before QApplication exists. Under
// QT_QPA_PLATFORM=xcb (scripts/in-x11) only turns Qt's scaling off.
void UseOffscreenScreen(int width, int height, int dpi);
// The screen DPI of a test run: KELPA_UI_TEST_DPI, else 96.
int TestDpi();

}  // namespace kp::testing

// main() of a Qt Test binary on a 1920 x 1080 offscreen screen.
#define UI_TEST_MAIN(TestClass)                                       \
  int main(int argc, char** argv) {                                   \
    kp::testing::UseOffscreenScreen(1920, 1080, kp::testing::TestDpi()); \
    QApplication app(argc, argv);                               \
    TestClass tc;                                               \
    return QTest::qExec(&tc, argc, argv);                       \
  }
