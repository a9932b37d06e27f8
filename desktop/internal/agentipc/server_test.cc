// The pipe server over a real pipe, with the real core storing messages.
#include "desktop/internal/agentipc/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/internal/appcore/app.h"
#include "tests/support/agent.h"

namespace kelpa::agentipc {
namespace {

using kelpa::testing::PipeClient;
using kelpa::testing::TempDir;

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    cfg_ = std::make_shared<config::Config>(dir_ / "config.json");
    core_ = std::move(*appcore::App::New(cfg_));
    server_ = std::make_unique<Server>(core_.get(), "tok");
    stop_ = Context::Background().WithCancel();
    serving_ = std::thread([this] { (void)server_->Serve(stop_, "\\\\.\\pipe\\kelpa-test"); });
    ASSERT_TRUE(kelpa::testing::WaitUntil(5000, [] { return platform::DialPipe("kelpa-test").ok(); }));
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
  while (stalled->ReadLine(1000)) got++;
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

}  // namespace
}  // namespace kelpa::agentipc
