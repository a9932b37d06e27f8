// The pipe server over a real pipe, with the real core storing messages.
#include "desktop/internal/agentipc/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "desktop/internal/appcore/app.h"
#include "tests/support/agent.h"

namespace kelpa::agentipc {
namespace {

using kelpa::testing::PipeClient;
using kelpa::testing::TempDir;

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of every connection live in this process.
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    cfg_ = std::make_shared<config::Config>(dir_ / "config.json");
    core_ = std::move(*appcore::App::New(cfg_));
    server_ = std::make_unique<Server>(core_.get(), "tok");
    stop_ = Context::Background().WithCancel();
    serving_ = std::thread([this] { (void)server_->Serve(stop_, "\\\\.\\pipe\\kelpa-test"); });
    ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [] { return platform::DialPipe("kelpa-test").ok(); }));
  }
  void TearDown() override {
    stop_.Cancel();
    serving_.join();
  }

  std::unique_ptr<PipeClient> Subscribe() {
    auto c = std::make_unique<PipeClient>(std::move(*platform::DialPipe("kelpa-test")));
    c->Send(R"({"id":3,"method":"SubscribeMessages","token":"tok"})" "\n");
    EXPECT_EQ(c->ReadLine(), R"({"id":3,"ok":true,"result":{}})");
    return c;
  }

  std::unique_ptr<PipeClient> Dial() {
    auto c = platform::DialPipe("kelpa-test");
    EXPECT_TRUE(c.ok()) << c.status().message();
    if (!c.ok()) return nullptr;
    auto p = std::make_unique<PipeClient>(std::move(*c));
    p->SetToken("tok");
    return p;
  }

  ChatMessage Msg(int i) {
    ChatMessage m;
    m.ID = "m" + std::to_string(i);
    m.SenderID = "B";
    m.TargetType = "user";
    m.TargetID = "me";
    m.Body = "hello " + std::to_string(i);
    m.Seq = i;
    return m;
  }

  TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<appcore::App> core_;
  std::unique_ptr<Server> server_;
  Context stop_ = Context::Background();
  std::thread serving_;
};

TEST_F(PipeServerTest, EventLinesCarryTheChatRecord) {
  auto sub = Subscribe();
  // Lines the subscriber writes are ignored.
  sub->Send(R"({"id":4,"method":"SessionState","token":"tok"})" "\n");
  core_->storeMessage(Msg(1));
  core_->storeMessage(Msg(1));  // a duplicate is stored and pushed once
  core_->storeMessage(Msg(2));
  EXPECT_EQ(sub->ReadLine(),
            R"({"data":{"id":"m1","sender_id":"B","target_type":"user","target_id":"me","body":"hello 1",)"
            R"("type":"","attachment_id":"","file_name":"","file_size":0,"created_unix":0,"seq":1},"event":"message"})");
  auto second = sub->ReadLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(*second)["data"]["id"], "m2");
}

TEST_F(PipeServerTest, StalledSubscriberLosesMessagesOthersKeepReceiving) {
  auto reader = Subscribe();
  auto stalled = Subscribe();
  const int n = 3000;  // well past what the socket buffers and the queue hold
  for (int i = 1; i <= n; ++i) {
    core_->storeMessage(Msg(i));
    auto line = reader->ReadLine();
    ASSERT_TRUE(line) << i;
    ASSERT_EQ(nlohmann::json::parse(*line)["data"]["seq"], i);
  }
  int got = 0;
  while (stalled->ReadLine(3000)) got++;
  EXPECT_GE(got, static_cast<int>(kSubscriberQueue));
  EXPECT_LT(got, n);
}

TEST_F(PipeServerTest, ConversationSortedBySeqAndClearIsFinal) {
  for (int i : {3, 1, 2}) core_->storeMessage(Msg(i));
  auto c = std::make_unique<PipeClient>(std::move(*platform::DialPipe("kelpa-test")));
  c->SetToken("tok");
  auto conv = c->Call("GetConversation", {{"key", "user:B"}});
  ASSERT_EQ(conv["result"]["messages"].size(), 3u);
  EXPECT_EQ(conv["result"]["messages"][0]["seq"], 1);
  EXPECT_EQ(conv["result"]["messages"][2]["seq"], 3);
  EXPECT_EQ(c->Call("ClearConversation", {{"key", "user:B"}})["ok"], true);
  core_->storeMessage(Msg(2));  // delivered again: stays cleared
  EXPECT_EQ(c->Call("GetConversation", {{"key", "user:B"}})["result"]["messages"].size(), 0u);
}

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

TEST_F(PipeServerTest, LineOfFortyMegabytesIsAnsweredAndTheNextLineToo) {
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string line = R"({"id":7,"method":"Huge","token":"tok","params":{"blob":")" + std::string(40'000'000, 'k') +
                     "\"}}\n" R"({"id":8,"method":"SessionState","token":"tok"})" "\n";
  std::thread send([&] { EXPECT_TRUE(c->Send(line)); });
  // Bounded only against a hang; the reading cost itself is checked in
  // LineReader.LongLineIsSearchedOnce.
  EXPECT_EQ(c->ReadLine(60000), R"({"id":7,"ok":false,"error":"unknown method: Huge"})");
  auto next = c->ReadLine(30000);
  send.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(*next)["id"], 8);
}

TEST_F(PipeServerTest, IdleConnectionsCostNoThreadEach) {
  const int before = Threads();
  std::vector<std::unique_ptr<PipeClient>> conns;
  for (int i = 0; i < 400; ++i) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
  }
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() >= 400; }))
      << "waited for the server to take 400 connections; it has " << server_->OpenConnections();
  // Each is served, the first and the last alike.
  EXPECT_EQ(conns.front()->Call("SessionState")["ok"], true);
  EXPECT_EQ(conns.back()->Call("SessionState")["ok"], true);
  EXPECT_LT(Threads() - before, 16);
}

TEST_F(PipeServerTest, SubscribersShareOneWriterAndEachGetsEveryMessage) {
  const int before = Threads();
  std::vector<std::unique_ptr<PipeClient>> subs;
  for (int i = 0; i < 100; ++i) subs.push_back(Subscribe());
  EXPECT_LT(Threads() - before, 16);
  for (int i = 1; i <= 3; ++i) core_->storeMessage(Msg(i));
  for (auto& s : subs) {
    for (int i = 1; i <= 3; ++i) {
      auto line = s->ReadLine(30000);
      ASSERT_TRUE(line) << "waited for message " << i;
      EXPECT_EQ(nlohmann::json::parse(*line)["data"]["seq"], i);
    }
  }
  // A subscriber that leaves ends its stream; the others go on.
  subs.front().reset();
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() == 99; }))
      << "waited for the server to drop the closed subscriber; it has " << server_->OpenConnections();
  core_->storeMessage(Msg(4));
  auto line = subs.back()->ReadLine(30000);
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["data"]["seq"], 4);
}

TEST_F(PipeServerTest, ConnectionsBeyondTheBoundAreRefusedWithAReason) {
  std::vector<std::unique_ptr<PipeClient>> conns;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
  }
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() == kMaxConnections; }))
      << "waited for " << kMaxConnections << " open connections; there are " << server_->OpenConnections();
  auto extra = Dial();
  ASSERT_TRUE(extra);
  auto refusal = extra->ReadLine(30000);
  ASSERT_TRUE(refusal) << "waited for the refusal line";
  EXPECT_EQ(*refusal, R"x({"id":0,"ok":false,"error":"too many pipe connections (512 open)"})x");
  EXPECT_FALSE(extra->ReadLine(10000)) << "the refused connection stays open";
  // A place that frees up is taken again.
  conns.pop_back();
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() < kMaxConnections; }))
      << "waited for the server to notice a closed connection";
  auto again = Dial();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Call("SessionState", nlohmann::json::object(), 30000)["ok"], true);
}

// A conversation whose reply is far larger than what a socket buffers.
constexpr int kLongConversation = 2000;
void StoreLongConversation(appcore::App& core) {
  for (int i = 1; i <= kLongConversation; ++i) {
    ChatMessage m;
    m.ID = "long" + std::to_string(i);
    m.SenderID = "B";
    m.TargetType = "user";
    m.TargetID = "me";
    m.Body = std::string(200, 'x');
    m.Seq = i;
    core.storeMessage(m);
  }
}

const std::string kGetLong = R"({"id":5,"method":"GetConversation","token":"tok","params":{"key":"user:B"}})" "\n";

// Clients that ask for long conversations and never read the answers hold
// no worker and only a bounded amount each; the others are answered all
// along, and the connections go when their clients do.
TEST_F(PipeServerTest, ClientsThatDoNotReadTheirRepliesHoldNoWorker) {
  StoreLongConversation(*core_);
  auto good = Dial();
  ASSERT_TRUE(good);
  ASSERT_EQ(good->Call("SessionState")["ok"], true);

  const int kSilent = 80;  // more than there are workers
  std::vector<std::unique_ptr<PipeClient>> silent;
  std::string asks;
  for (int i = 0; i < 8; ++i) asks += kGetLong;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(Dial());
    ASSERT_TRUE(silent.back());
    ASSERT_TRUE(silent.back()->Send(asks));
  }
  const size_t reply = good->Call("GetConversation", {{"key", "user:B"}}).dump().size();
  // Every silent client has a good part of a reply waiting beyond what its
  // socket holds.
  ASSERT_TRUE(kelpa::testing::WaitUntil(20000, [&] { return server_->QueuedOutput() >= kSilent * reply / 2; }))
      << "waited for the replies of " << kSilent << " silent clients to queue; " << server_->QueuedOutput()
      << " bytes are";
  for (int round = 0; round < 3; ++round) {
    auto state = good->Call("SessionState", nlohmann::json::object(), 30000);
    EXPECT_EQ(state["ok"], true) << "round " << round << ": " << state.dump();
  }
  EXPECT_LE(server_->QueuedOutput(), kSilent * (kMaxQueuedOutput + reply));

  silent.clear();
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() == 1; }))
      << "waited for the silent clients' connections to go; " << server_->OpenConnections() << " are open";
  EXPECT_EQ(server_->QueuedOutput(), 0u);
  EXPECT_EQ(good->Call("SessionState", nlohmann::json::object(), 30000)["ok"], true);
}

// When more waits in all than the agent keeps, the clients that take
// nothing lose their connections; those that read keep theirs.
TEST_F(PipeServerTest, TooMuchWaitingInAllClosesTheClientsThatTakeNothing) {
  StoreLongConversation(*core_);
  auto reader = Dial();
  ASSERT_TRUE(reader);
  const size_t reply = reader->Call("GetConversation", {{"key", "user:B"}}).dump().size();
  const int kSilent = static_cast<int>(2 * kMaxQueuedTotal / reply) + 20;  // twice what may wait
  ASSERT_LT(kSilent + 1, static_cast<int>(kMaxConnections));
  std::vector<std::unique_ptr<PipeClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(Dial());
    ASSERT_TRUE(silent.back());
    ASSERT_TRUE(silent.back()->Send(kGetLong + kGetLong));
  }
  // Well before the write deadline would close them anyway.
  ASSERT_TRUE(kelpa::testing::WaitUntil(kWriteDeadlineMs / 2, [&] {
    EXPECT_EQ(reader->Call("GetConversation", {{"key", "user:B"}}, 30000)["ok"], true);
    return server_->OpenConnections() < static_cast<size_t>(kSilent) + 1 &&
           server_->QueuedOutput() <= kMaxQueuedTotal;
  })) << "waited for the silent clients to be closed down to " << kMaxQueuedTotal << " bytes; "
      << server_->OpenConnections() << " connections are open and " << server_->QueuedOutput() << " bytes wait";
  EXPECT_EQ(reader->Call("SessionState", nlohmann::json::object(), 30000)["ok"], true);
}

// A client that ends its side still gets every reply it asked for, even
// when they pile up past the bound and its requests wait unread meanwhile.
TEST_F(PipeServerTest, ClientThatEndsItsSideStillGetsEveryReply) {
  StoreLongConversation(*core_);
  auto c = Dial();
  ASSERT_TRUE(c);
  std::string asks;
  const int n = 12;
  for (int i = 0; i < n; ++i) asks += kGetLong;
  asks += R"({"id":6,"method":"SessionState","token":"tok"})";
  ASSERT_TRUE(c->Send(asks));
  shutdown(c->conn().fd(), SHUT_WR);
  for (int i = 0; i < n; ++i) {
    auto line = c->ReadLine(20000);
    ASSERT_TRUE(line) << "waited for reply " << i;
    EXPECT_EQ(nlohmann::json::parse(*line)["result"]["messages"].size(), static_cast<size_t>(kLongConversation));
  }
  auto last = c->ReadLine(20000);
  ASSERT_TRUE(last);
  EXPECT_EQ(nlohmann::json::parse(*last)["id"], 6);
  EXPECT_FALSE(c->ReadLine(10000));  // then the server closes
}

// A client that takes none of its reply is closed once the write deadline
// passes; one that keeps reading keeps its connection.
TEST_F(PipeServerTest, ClientThatTakesNoneOfItsReplyIsClosedAtTheDeadline) {
  StoreLongConversation(*core_);
  auto silent = Dial();
  auto reader = Dial();
  ASSERT_TRUE(silent && reader);
  ASSERT_TRUE(silent->Send(kGetLong + kGetLong));
  pollfd p{silent->conn().fd(), POLLRDHUP, 0};
  const int bound = kWriteDeadlineMs + 10000;
  int waited = 0;
  bool closed = false;
  while (!closed && waited < bound) {
    // Meanwhile the other client asks and reads.
    EXPECT_EQ(reader->Call("GetConversation", {{"key", "user:B"}}, 30000)["ok"], true);
    closed = poll(&p, 1, 1000) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    waited += 1000;
  }
  EXPECT_TRUE(closed) << "the silent client's connection was still open after " << bound << " ms";
  EXPECT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() == 1; }))
      << server_->OpenConnections() << " connections are open";
  EXPECT_EQ(reader->Call("SessionState", nlohmann::json::object(), 30000)["ok"], true);
}

// A server that could not make all of its descriptors says why when asked
// to listen, instead of serving without the thread that sends what clients
// do not take at once.
TEST_F(PipeServerTest, ListenReportsADescriptorTheServerCouldNotMake) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor number taken but two: the workers' pair is made, the
  // writer's is not.
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_GE(taken.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    close(taken.back());
    taken.pop_back();
  }
  auto starved = std::make_unique<Server>(core_.get(), "tok2");
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  Status st = starved->Listen("\\\\.\\pipe\\kelpa-test-starved");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(std::strerror(EMFILE)), std::string::npos) << st.message();
}

// Connects that come faster than connections are accepted wait in the
// listen queue rather than fail.
TEST_F(PipeServerTest, RapidConnectsAllGetThrough) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = platform::PipeSocketPath("kelpa-test");
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < 480; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) refused++;
    fds.push_back(fd);
  }
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(kelpa::testing::WaitUntil(30000, [&] { return server_->OpenConnections() >= 480; }))
      << "waited for 480 connections to be taken; " << server_->OpenConnections() << " are";
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace kelpa::agentipc
