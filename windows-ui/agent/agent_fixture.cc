/*
 * Provides Linux test fixtures for the agent link: an isolated per-test home, real kelpa-agent and
 * kelpa-server processes, the agentlink-probe driven over stdin and stdout, and the offscreen
 * screen setup. TempUser points the user folder variables at subfolders of a fresh mkdtemp root
 * and restores them afterwards. RealServer and RealAgent each start a process and poll until it
 * answers: a TCP connect to port 4443 for the server, a dial of the pipe named in the endpoint
 * file for the agent. Probe collects its child PIDs before killing itself, so EndAgentsOnExit can
 * still find and kill agents it started.
 */
#include "agent/agent_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_client.h"
#include "agent/agent_process.h"
#include "platform/configdir/configdir.h"
#include "widgets/scale.h"

namespace kp::testing {

namespace {
// kVars and kDirs are parallel arrays: index i gives both a variable and its subfolder. For
// example, XDG_CONFIG_HOME becomes root/config, which is what EndpointPath builds on.
const char* const kVars[TempUser::kVarCount] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                "XDG_RUNTIME_DIR", "TMPDIR"};
const char* const kDirs[TempUser::kVarCount] = {"home", "config", "data", "run", "tmp"};
}  // namespace

TempUser::TempUser() {
  // mkdtemp fills in the XXXXXX of tmpl in place and returns tmpl, so root_ gets the real folder
  // name.
  char tmpl[] = "/tmp/kelpa-ui-XXXXXX";
  root_ = mkdtemp(tmpl);
  for (int i = 0; i < kVarCount; i++) {
    // An unset variable and one set to "" are both saved as "". The destructor therefore unsets
    // either of them.
    saved_[i] = qEnvironmentVariable(kVars[i]).toStdString();
    std::string d = root_ + "/" + kDirs[i];
    // Mode 0700 keeps each folder private to the test user, like a real runtime directory.
    mkdir(d.c_str(), 0700);
    // Qt's own environment calls (Qt Test's watchdog thread reads one at
    // start) take a lock that plain setenv does not.
    qputenv(kVars[i], QByteArray::fromStdString(d));
  }
}

TempUser::~TempUser() {
  for (int i = 0; i < kVarCount; i++) {
    // An empty saved value means the variable was unset, or set to "", before the constructor ran.
    // It is unset again rather than set to "".
    if (saved_[i].empty())
      qunsetenv(kVars[i]);
    else
      qputenv(kVars[i], QByteArray::fromStdString(saved_[i]));
  }
  // This is the error_code overload, so a failed removal is ignored instead of throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// This is the path under the config subfolder that the constructor assigned to XDG_CONFIG_HOME.
std::string TempUser::EndpointPath() const { return root_ + "/config/kelpa/agent.endpoint"; }

std::string AgentBinary() { return std::string(UI_TEST_DIR) + "/kelpa-agent"; }

// A missing file gives empty text. Parsing with exceptions off turns empty or invalid text into a
// discarded value, which is not an object, so the function returns false. It returns true only if
// "pipe" is a string and a dial to that pipe succeeds.
bool EndpointAnswers() {
  std::ifstream in(kelpa::platform::RoamingAppDataDir().value() + "/kelpa/agent.endpoint");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ep = nlohmann::json::parse(text, nullptr, false);
  if (!ep.is_object() || !ep.contains("pipe") || !ep["pipe"].is_string()) return false;
  return kelpa::platform::DialPipe(ep["pipe"].get<std::string>()).ok();
}

// Each thread has its own children file under /proc/PID/task/TID. Reading every thread's file
// catches children forked from any thread. A process that is gone has no task folder and yields an
// empty list.
std::vector<pid_t> Children(qint64 pid) {
  std::vector<pid_t> out;
  QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
  for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream in(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(t).toStdString());
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// The comm check makes sure the PID still belongs to a kelpa-agent. A PID reused by an unrelated
// process is left alone.
EndAgentsOnExit::~EndAgentsOnExit() {
  for (pid_t p : pids) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    if (comm >> name && name == "kelpa-agent") ::kill(p, SIGKILL);
  }
}

RealServer::RealServer() {
  char tmpl[] = "/tmp/kelpa-ui-server-XXXXXX";
  data_ = mkdtemp(tmpl);
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.setStandardOutputFile(QProcess::nullDevice());
  proc_.start(QStringLiteral(UI_BIN_DIR "/kelpa-server"), {"--data", QString::fromStdString(data_)});
  if (!proc_.waitForStarted()) qFatal("cannot start kelpa-server");
  // Each try waits up to 100 ms for the connect, then sleeps 20 ms. 500 tries is therefore 10 to
  // 60 seconds before the fatal error.
  for (int i = 0; i < 500; i++) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), 4443);
    if (probe.waitForConnected(100)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  qFatal("kelpa-server does not listen on 4443");
}

RealServer::~RealServer() {
  // terminate sends SIGTERM. If the server has not exited after 10 s, it gets SIGKILL and an
  // unbounded wait.
  proc_.terminate();
  if (!proc_.waitForFinished(10000)) {
    proc_.kill();
    proc_.waitForFinished();
  }
  std::error_code ec;
  std::filesystem::remove_all(data_, ec);
}

// Every line of the outbox is read, and later matches overwrite earlier ones, so the newest code
// for the phone wins. Lines that are not JSON are skipped. A missing file or an unknown phone
// gives "".
std::string RealServer::LastCode(const std::string& phone) const {
  std::ifstream in(data_ + "/sms-outbox.jsonl");
  std::string line, code;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("phone", "") == phone) code = j.value("code", "");
  }
  return code;
}

// Uses a fixed phone and password and its own AgentClient. The client is closed afterwards, so the
// UI's shared client is not touched.
void RegisterThroughAgent(const RealServer& server, const std::string& username) {
  const std::string phone = "13800000001";
  AgentClient client;
  client.EnsureRunning();
  client.SendSmsCode(phone, "register");
  client.Register(username, "secret-pass", "Alice", phone, server.LastCode(phone));
  client.Close();
}

// Unlike RegisterThroughAgent, this uses the shared Agent() client and leaves it open and logged
// in. For example, username "bob" registers with password "bob-pass".
std::string RegisterUiUser(const RealServer& server, const std::string& username,
                           const std::string& displayName, const std::string& phone) {
  AgentClient& client = Agent();
  client.EnsureRunning();
  client.SendSmsCode(phone, "register");
  client.Register(username, username + "-pass", displayName, phone, server.LastCode(phone));
  return client.SessionState().user_id;
}

// kill with signal 0 only checks that the process exists. A pid of 0 or below is rejected because
// kill would then address a process group.
bool ProcessAlive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Removing the old endpoint first keeps a stale file from an earlier agent from satisfying
// EndpointAnswers before the new agent writes its own.
RealAgent::RealAgent() {
  ::unlink(kelpa::platform::JoinPath(kelpa::platform::RoamingAppDataDir().value(),
                                     "kelpa/agent.endpoint")
               .c_str());
  auto pid = StartHidden(AgentBinary());
  if (!pid.ok()) qFatal("cannot start %s", AgentBinary().c_str());
  pid_ = *pid;
  // Ready once its endpoint names a pipe that answers.
  for (int i = 0; i < 500; i++) {
    if (EndpointAnswers()) return;
    // 500 tries of 20 ms each give the agent about 10 s, plus dial time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  qFatal("kelpa-agent did not open its pipe");
}

RealAgent::~RealAgent() { Terminate(); }

// ProcessAlive is still true for a zombie. waitpid with WNOHANG returns 0 only while the child has
// not exited, and it reaps an exited child, so an exited agent reports false.
bool RealAgent::running() const { return ProcessAlive(pid_) && waitpid(pid_, nullptr, WNOHANG) == 0; }

void RealAgent::Terminate() {
  if (pid_ > 0) EndProcess(pid_);
  // Clearing pid_ makes a later Terminate, including the one in the destructor, do nothing.
  pid_ = 0;
}

Probe::Probe(const std::string& dir, const std::string& agent) {
  QDir().mkpath(QString::fromStdString(dir));
  QString exe = QString::fromStdString(dir + "/agentlink-probe");
  // The old copy is removed first because QFile::copy does not overwrite an existing file.
  QFile::remove(exe);
  QFile::copy(QStringLiteral(UI_TEST_DIR "/agentlink-probe"), exe);
  // With an empty agent, dir has no kelpa-agent at all, which is how the probe is made to fail to
  // start one.
  if (!agent.empty()) QFile::link(QString::fromStdString(agent), QString::fromStdString(dir + "/kelpa-agent"));
  proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc_.start(exe, {});
  proc_.waitForStarted();
}

Probe::~Probe() {
  if (proc_.state() != QProcess::NotRunning) {
    // Children are read before the kill. Once the probe is dead its agents are no longer listed
    // under it. The guard fires at scope end, after the kill and the wait.
    std::vector<pid_t> agents = Children(proc_.processId());
    EndAgentsOnExit guard{agents};
    proc_.kill();
    proc_.waitForFinished();
  }
}

std::string Probe::ReadLine() {
  while (!proc_.canReadLine()) {
    // Each wait allows 30 s. A timeout, or the probe exiting, gives "". The returned line has its
    // newline trimmed.
    if (!proc_.waitForReadyRead(30000)) return "";
  }
  return proc_.readLine().trimmed().toStdString();
}

void Probe::Send(const std::string& command) {
  proc_.write(QByteArray::fromStdString(command + "\n"));
  proc_.waitForBytesWritten();
}

bool Probe::Finish() {
  proc_.closeWriteChannel();
  // Closing stdin gives the probe end-of-file. The result is true only if it exits within 30 s
  // with code 0.
  return proc_.waitForFinished(30000) && proc_.exitCode() == 0;
}

int TestDpi() {
  const char* v = getenv("KELPA_UI_TEST_DPI");
  // Anything not parsing to a positive number falls back to 96. For example, "144" gives 144,
  // while "abc" or "0" gives 96.
  return v && atoi(v) > 0 ? atoi(v) : 96;
}

void UseOffscreenScreen(int width, int height, int dpi) {
  DisableQtScaling();
  // On a real X server (scripts/in-x11) the server sets size and DPI.
  if (qgetenv("QT_QPA_PLATFORM").startsWith("xcb")) return;
  // The PID in the name keeps parallel test binaries from overwriting each other's screen file.
  std::string path = "/tmp/kelpa-ui-screen-" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << "{\"screens\":[{\"name\":\"ui-test\",\"x\":0,\"y\":0,\"width\":" << width
                      << ",\"height\":" << height << ",\"logicalDpi\":" << dpi
                      << ",\"logicalBaseDpi\":96,\"dpr\":1}]}";
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString("offscreen:configfile=" + path));
  // atexit takes a plain function pointer, so the lambda cannot capture anything. The path is
  // therefore kept in a static for the lambda to read.
  static std::string configFile = path;
  std::atexit([] { ::unlink(configFile.c_str()); });
}

}  // namespace kp::testing
