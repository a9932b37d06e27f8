// The agent link against a real kelpa-agent, and against a scripted pipe
// peer for what a real agent cannot be made to do.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTest>
#include <fstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "agent/scripted_peer.h"
#include "widgets/worker.h"

using kp::testing::PeerReply;
using kp::testing::Probe;
using kp::testing::ScriptedPeer;

namespace {

// Exact UTF-8 texts that AgentError::what() must equal: failing to start the agent, timing out
// while waiting for it, and losing the connection.
const std::string kCannotStart = "无法启动 kelpa-agent.exe（请确认它与本程序在同一目录）";
const std::string kTimeout = "连接 kelpa-agent 超时";
const std::string kCommFailed = "与 kelpa-agent 通信失败";

// Collects pushed chat messages.
class Inbox : public QObject {
 public:
  std::vector<kp::ChatMessage> got;
  // Only the custom chat message event type is handled here; every other event goes to QObject.
  // The message is copied out because Qt deletes a posted event after delivery.
  bool event(QEvent* e) override {
    if (e->type() != static_cast<QEvent::Type>(WM_APP_CHAT_MESSAGE)) return QObject::event(e);
    auto* m = static_cast<kp::ChatMessageEvent*>(e);
    got.push_back(*m->message);
    return true;
  }
};

// cmdline holds argv as NUL-terminated strings. Reading in binary keeps the NULs, so a program run
// with no arguments reads as its path followed by one NUL.
std::string ReadCmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "running STARTED PID" or "error STARTED PID TEXT" from the probe.
struct ProbeStart {
  std::string word;
  int started = 0;
  pid_t pid = 0;
  std::string text;
};
// For example, "error 0 0 TEXT" gives word "error", started 0, pid 0 and text TEXT, with leading
// spaces dropped. "running 1 4321" leaves text empty. Fields that fail to parse keep their
// defaults.
ProbeStart ParseStart(const std::string& line) {
  ProbeStart s;
  std::istringstream in(line);
  in >> s.word >> s.started >> s.pid;
  std::getline(in >> std::ws, s.text);
  return s;
}

}  // namespace

class LinkTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

  std::string ProbeDir() { return user_->root() + "/app"; }

 private slots:
  // Each test gets a fresh TempUser, so endpoint files and agents' folders never carry over
  // between tests.
  void init() { user_ = std::make_unique<kp::testing::TempUser>(); }
  void cleanup() { user_.reset(); }

  // --- against a real agent ---

  void runningAgentFoundAndLeftRunning() {
    // The agent is started before the probe, so the probe finds it (started 0). The agent must
    // still be running after the probe closes, because the probe did not start it.
    kp::testing::RealAgent agent;
    Probe probe(ProbeDir(), kp::testing::AgentBinary());
    ProbeStart s = ParseStart(probe.ReadLine());
    QCOMPARE(s.word, std::string("running"));
    QCOMPARE(s.started, 0);
    probe.Send("session");
    QCOMPARE(probe.ReadLine(), std::string("session 0"));
    probe.Send("close");
    QCOMPARE(probe.ReadLine(), std::string("closed"));
    QVERIFY(probe.Finish());
    QVERIFY(agent.running());
  }

  void noEndpointStartsAgentBesideUi() {
    std::string dir = ProbeDir();
    Probe probe(dir, kp::testing::AgentBinary());
    ProbeStart s = ParseStart(probe.ReadLine());
    QCOMPARE(s.word, std::string("running"));
    QCOMPARE(s.started, 1);
    // Started from the UI's own folder, with no arguments.
    QCOMPARE(ReadCmdline(s.pid), dir + "/kelpa-agent" + std::string(1, '\0'));
    probe.Send("session");
    QCOMPARE(probe.ReadLine(), std::string("session 0"));
    probe.Send("close");
    QCOMPARE(probe.ReadLine(), std::string("closed"));
    QVERIFY(!kp::testing::ProcessAlive(s.pid));
    QVERIFY(probe.Finish());
  }

  void badEndpointStartsNewAgent_data() {
    QTest::addColumn<QString>("endpoint");
    // Each row is an endpoint that must not be trusted: no token, a non-string pipe, text that is
    // not JSON, or a pipe nobody serves. Every one must lead the probe to start its own agent.
    QTest::newRow("no token") << R"({"pipe":"\\\\.\\pipe\\kelpa-agent-0000000000000000"})";
    QTest::newRow("pipe a number") << R"({"pipe":5,"token":"abc"})";
    QTest::newRow("not JSON") << "kelpa";
    QTest::newRow("stale pipe")
        << R"({"pipe":"\\\\.\\pipe\\kelpa-agent-0123456789abcdef","token":"0123456789abcdef"})";
  }
  void badEndpointStartsNewAgent() {
    QFETCH(QString, endpoint);
    // The row's text is written as the endpoint file before the probe looks for an agent.
    kp::testing::WriteEndpointFile(endpoint.toStdString());
    Probe probe(ProbeDir(), kp::testing::AgentBinary());
    ProbeStart s = ParseStart(probe.ReadLine());
    QCOMPARE(s.word, std::string("running"));
    QCOMPARE(s.started, 1);
    probe.Send("close");
    QCOMPARE(probe.ReadLine(), std::string("closed"));
    QVERIFY(!kp::testing::ProcessAlive(s.pid));
  }

  void noAgentBinary() {
    Probe probe(ProbeDir(), "");
    ProbeStart s = ParseStart(probe.ReadLine());
    QCOMPARE(s.word, std::string("error"));
    QCOMPARE(s.started, 0);
    QCOMPARE(s.text, kCannotStart);
  }

  void agentThatNeverOpensItsPipe() {
    std::string fake = user_->root() + "/silent-agent";
    // A script that only sleeps never opens a pipe. The probe starts it (started 1), reports the
    // timeout, and leaves it alive until close ends it.
    std::ofstream(fake) << "#!/bin/sh\nexec sleep 60 </dev/null >/dev/null 2>&1\n";
    chmod(fake.c_str(), 0755);
    Probe probe(ProbeDir(), fake);
    ProbeStart s = ParseStart(probe.ReadLine());
    QCOMPARE(s.word, std::string("error"));
    QCOMPARE(s.text, kTimeout);
    QCOMPARE(s.started, 1);
    QVERIFY(kp::testing::ProcessAlive(s.pid));
    probe.Send("close");
    QCOMPARE(probe.ReadLine(), std::string("closed"));
    QVERIFY(!kp::testing::ProcessAlive(s.pid));
  }

  void agentGoneBetweenRequests() {
    kp::testing::RealAgent agent;
    kp::AgentClient client;
    client.EnsureRunning();
    // The client found the already running agent, so it did not start one.
    QVERIFY(!client.StartedAgent());
    QCOMPARE(client.SessionState().logged_in, false);
    // Once the agent is gone, the next request must fail with the communication error.
    agent.Terminate();
    try {
      client.SessionState();
      QFAIL("no error");
    } catch (const kp::AgentError& e) {
      QCOMPARE(std::string(e.what()), kCommFailed);
    }
  }

  void realAgentErrorsArriveAsText() {
    kp::testing::RealAgent agent;
    kp::AgentClient client;
    client.EnsureRunning();
    try {
      // The real agent refuses this while logged out, and its own error text arrives unchanged in
      // AgentError.
      client.ListFriends();
      QFAIL("no error");
    } catch (const kp::AgentError& e) {
      QCOMPARE(std::string(e.what()), std::string("not logged in"));
    }
    // An unknown conversation key gives an empty list rather than an error, even while logged out.
    QCOMPARE(client.GetConversation("user:nobody").size(), size_t(0));
  }

  // --- against a scripted peer ---

  void requestLineOfListFriends() {
    ScriptedPeer peer([](const std::string&) { return PeerReply{ScriptedPeer::Ok(R"({"friends":[]})")}; });
    kp::AgentClient client;
    client.EnsureRunning();
    QVERIFY(!client.StartedAgent());
    QVERIFY(client.ListFriends().empty());
    // The exact request line: id 1, method, empty params, the peer's token, in that key order,
    // ending in a newline.
    QCOMPARE(peer.Connections(), 1);  // found at the first attempt
    QCOMPARE(peer.Lines().at(0),
             "{\"id\":1,\"method\":\"ListFriends\",\"params\":{},\"token\":\"" + peer.token() + "\"}\n");
  }

  void replyForms_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("refused") << R"({"id":1,"ok":false,"error":"not logged in"})" << "AgentError: not logged in";
    // A refusal without an error text falls back to a fixed default message.
    QTest::newRow("refused without text") << R"({"id":1,"ok":false})" << "AgentError: 未知错误";
    QTest::newRow("no result") << R"({"id":1,"ok":true})" << "{}";
    // The result is dumped again with keys in sorted order ("b","a" becomes "a","b"), and a reply
    // id that differs from the request id is still accepted.
    QTest::newRow("result") << R"({"id":7,"ok":true,"result":{"b":[1,"二"],"a":null}})"
                            << R"({"a":null,"b":[1,"二"]})";
    // A CR before the newline is tolerated.
    QTest::newRow("CR LF") << "{\"id\":1,\"ok\":true,\"result\":{\"x\":1}}\r" << R"({"x":1})";
    // Replies of the wrong shape surface as nlohmann exceptions, not as AgentError.
    QTest::newRow("not JSON") << "hello" << "json error";
    QTest::newRow("ok not a boolean") << R"({"ok":"yes"})" << "json error";
    QTest::newRow("error not a string") << R"({"ok":false,"error":3})" << "json error";
    QTest::newRow("not an object") << "[1]" << "json error";
  }
  void replyForms() {
    QFETCH(QString, reply);
    QFETCH(QString, outcome);
    std::string line = reply.toStdString() + "\n";
    ScriptedPeer peer([&](const std::string&) { return PeerReply{line}; });
    kp::AgentClient client;
    client.EnsureRunning();
    std::string got;
    // got records either the result or the kind of exception, so one comparison covers every row.
    try {
      got = client.Call("SessionState", "");
    } catch (const kp::AgentError& e) {
      got = std::string("AgentError: ") + e.what();
    } catch (const nlohmann::json::exception&) {
      got = "json error";
    }
    QCOMPARE(QString::fromStdString(got), outcome);
  }

  void longReplyInPieces() {
    // 300000 bytes make the reply arrive in several reads. The client must join them up to the
    // first newline and ignore the second line.
    std::string big(300000, 'x');
    ScriptedPeer peer([&](const std::string&) {
      return PeerReply{"{\"ok\":true,\"result\":{\"s\":\"" + big + "\"}}\n{\"ok\":true}\n"};
    });
    kp::AgentClient client;
    client.EnsureRunning();
    QCOMPARE(client.Call("X", ""), "{\"s\":\"" + big + "\"}");
  }

  void peerGoneThenBack() {
    ScriptedPeer peer([](const std::string&) { return PeerReply{ScriptedPeer::Ok()}; });
    kp::AgentClient client;
    client.EnsureRunning();
    QCOMPARE(client.Call("A", ""), std::string("{}"));
    peer.Stop();
    try {
      client.Call("B", "");
      QFAIL("no error");
    } catch (const kp::AgentError& e) {
      QCOMPARE(std::string(e.what()), kCommFailed);
    }
    // The next request starts with a reconnect, and is sent once.
    peer.Restart();
    QCOMPARE(client.Call("C", ""), std::string("{}"));
    auto lines = peer.Lines();
    // Only A and C arrived: B failed while the peer was down and was not sent again once the peer
    // was back.
    QCOMPARE(lines.size(), size_t(2));
    QVERIFY(lines[1].find("\"method\":\"C\"") != std::string::npos);
    QCOMPARE(peer.Connections(), 2);
  }

  void brokenConnectionIsResentOnce() {
    // The first connection dies after reading the request; the client
    // reconnects and sends the same line again.
    int n = 0;
    ScriptedPeer peer([&](const std::string&) {
      // The first call closes the connection without answering. The counter is captured by
      // reference, so the second connection gets a real reply.
      return ++n == 1 ? PeerReply{"", true} : PeerReply{ScriptedPeer::Ok(R"({"n":2})")};
    });
    kp::AgentClient client;
    client.EnsureRunning();
    QCOMPARE(client.Call("Mount", R"({"share_id":"s"})"), std::string(R"({"n":2})"));
    auto lines = peer.Lines();
    QCOMPARE(lines.size(), size_t(2));
    // The resent line is byte-for-byte the same, id included.
    QCOMPARE(lines[0], lines[1]);
    QCOMPARE(peer.Connections(), 2);
  }

  // Only m1 and m2 may come through. The first line counts as the reply even though it looks like
  // a message. Bad JSON, typing events, messages without data, non-string events and arrays are
  // skipped. file_size "12" as a string still becomes 12.
  void subscription() {
    ScriptedPeer peer([](const std::string& line) {
      if (line.find("SubscribeMessages") == std::string::npos) return PeerReply{ScriptedPeer::Ok()};
      // The first line is the reply, whatever it looks like.
      return PeerReply{
          R"({"event":"message","data":{"id":"first-reply"}})" "\n"
          "not json\n"
          R"({"event":"typing","data":{"id":"t"}})" "\n"
          R"({"event":"message","data":{"id":"m1","body":"你好","sender_id":"u2","seq":3,"created_unix":1700000000}})" "\n"
          R"({"event":"message"})" "\n"
          R"({"event":5,"data":{"id":"e"}})" "\n"
          "[1,2]\n"
          "{\"data\":{\"id\":\"m2\",\"file_size\":\"12\"},\"event\":\"message\"}\r\n",
          true};
    });
    kp::AgentClient client;
    client.EnsureRunning();
    Inbox inbox;
    // SubscribeMessages blocks until the peer closes, so it runs on its own thread and posts each
    // message to inbox.
    std::thread t([&] { client.SubscribeMessages(QPointer<QObject>(&inbox), WM_APP_CHAT_MESSAGE); });
    t.join();  // ends when the peer closes
    QVERIFY(QTest::qWaitFor([&] { return inbox.got.size() >= 2; }, 20000));
    // Flushing the remaining posted events before the count check proves that no third message was
    // delivered.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(inbox.got.size(), size_t(2));
    QCOMPARE(inbox.got[0].id, std::string("m1"));
    QCOMPARE(inbox.got[0].body, std::string("你好"));
    QCOMPARE(inbox.got[0].seq, int64_t(3));
    QCOMPARE(inbox.got[1].id, std::string("m2"));
    QCOMPARE(inbox.got[1].file_size, int64_t(12));
    // Its own connection, its own request.
    QCOMPARE(peer.Connections(), 2);
    QCOMPARE(peer.Lines().back(),
             "{\"id\":0,\"method\":\"SubscribeMessages\",\"params\":{},\"token\":\"" + peer.token() + "\"}\n");
  }

  void subscriptionThreadPostsToFrame() {
    ScriptedPeer peer([](const std::string& line) {
      if (line.find("SubscribeMessages") == std::string::npos) return PeerReply{ScriptedPeer::Ok()};
      return PeerReply{"{\"id\":0,\"ok\":true,\"result\":{}}\n"
                       R"({"data":{"id":"m9"},"event":"message"})" "\n"};
    });
    kp::AgentClient client;
    client.EnsureRunning();
    Inbox inbox;
    client.StartSubscription(&inbox, WM_APP_CHAT_MESSAGE);
    // A second start must not open a third connection: one connection for requests plus one for
    // the subscription.
    client.StartSubscription(&inbox, WM_APP_CHAT_MESSAGE);  // once only
    QVERIFY(QTest::qWaitFor([&] { return !inbox.got.empty(); }, 20000));
    QCOMPARE(inbox.got[0].id, std::string("m9"));
    QCOMPARE(peer.Connections(), 2);
    client.Close();
    // Stopping the peer also closes the subscription's connection, which lets its background
    // thread end.
    peer.Stop();  // ends the subscription's connection too
  }
};

// Runs LinkTest on a 1920 x 1080 offscreen screen at the test DPI.
UI_TEST_MAIN(LinkTest)
#include "agent_link_test.moc"
