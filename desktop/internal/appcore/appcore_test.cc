/*
 * Tests for the chat and mount helpers of the app core. One test pins the conversation key rules
 * and the fallback to "user" for unknown target types. One pins how owner and share names are
 * cleaned into path components. The last stores a stream of shuffled, repeated messages into a
 * real App and checks that each conversation read matches a plain filter-and-sort over everything
 * stored. It checks this after new arrivals, after a clear and after the own user id changes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/internal/appcore/app.h"
#include "tests/support/process.h"

namespace kelpa::appcore {
namespace {

// The pairs show a direct message getting the same key from either side: B writing to me and me
// writing to B both give user:B. A group message is keyed by the group alone, whoever sent it.
TEST(AppcoreTest, ConversationKeys) {
  struct Row { const char* sender; const char* type; const char* target; const char* key; };
  for (const Row& r : {Row{"B", "user", "me", "user:B"}, Row{"me", "user", "B", "user:B"},
                       Row{"B", "group", "G", "group:G"}, Row{"me", "group", "G", "group:G"}}) {
    ChatMessage m;
    m.SenderID = r.sender;
    m.TargetType = r.type;
    m.TargetID = r.target;
    EXPECT_EQ(ConversationKey(m, "me"), r.key);
  }
  // Both TARGET_UNKNOWN and an out-of-range enum value fall back to "user".
  v1::Message unknown;
  unknown.set_target_type(v1::TARGET_UNKNOWN);
  EXPECT_EQ(FromServerMessage(unknown).TargetType, "user");
  unknown.set_target_type(static_cast<v1::TargetType>(9));
  EXPECT_EQ(FromServerMessage(unknown).TargetType, "user");
}

TEST(AppcoreTest, SanitizeUNCComponent) {
  struct Row { const char* in; const char* out; };
  // Reserved path characters and control bytes each become one '_'. Leading and trailing Unicode
  // spaces are trimmed while inner ones stay, and input that trims to nothing becomes "_".
  for (const Row& r : {Row{"li/ming", "li_ming"}, Row{"photos:2024", "photos_2024"}, Row{"  ", "_"},
                       Row{"", "_"}, Row{"a\"*<>?\\|b", "a_______b"}, Row{"\x01x", "_x"},
                       Row{"\xe3\x80\x80张三 ", "张三"}, Row{"a b", "a b"}}) {
    EXPECT_EQ(sanitizeUNCComponent(r.in), r.out) << r.in;
  }
  EXPECT_EQ(uncShareSegment("li/ming", "photos:2024"), "li_ming@photos_2024");
}

// Conversations read through the index give what a scan of everything
// stored gives, in seq order (arrival order among equal seqs), as messages
// keep coming, after a clear and after the own id changes.
TEST(AppcoreTest, ConversationsAnswerAsAScanOfTheStoreWould) {
  kelpa::testing::TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  auto cfg = std::make_shared<config::Config>(dir / "config.json");
  cfg->Set([](config::ConfigData& d) { d.UserID = "me"; });
  auto app = std::move(*App::New(cfg));
  std::vector<ChatMessage> stored;
  // Reference model: filter the whole stored list by key under the given own id, then stable-sort
  // by Seq so equal seqs keep arrival order.
  auto scan = [&](const std::string& key, const std::string& own) {
    std::vector<ChatMessage> out;
    for (const ChatMessage& m : stored)
      if (ConversationKey(m, own) == key) out.push_back(m);
    std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.Seq < b.Seq; });
    std::vector<std::string> ids;
    for (const ChatMessage& m : out) ids.push_back(m.ID);
    return ids;
  };
  auto read = [&](const std::string& key) {
    std::vector<std::string> ids;
    for (const ChatMessage& m : app->Conversation(key)) ids.push_back(m.ID);
    return ids;
  };
  struct Row { const char* sender; const char* type; const char* target; };
  const Row kinds[] = {{"B", "user", "me"}, {"me", "user", "B"}, {"C", "user", "me"},
                       {"B", "group", "G"}, {"me", "group", "G"}, {"me", "user", "C"}};
  const char* keys[] = {"user:B", "user:C", "group:G", "user:me", "user:other"};
  auto store = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      // Since 7 is 1 mod 6, this cycles through the six kinds in order: message 0 gets kind 0,
      // message 7 gets kind 1.
      const Row& k = kinds[(i * 7) % 6];
      ChatMessage m;
      m.ID = "m" + std::to_string(i);
      m.SenderID = k.sender;
      m.TargetType = k.type;
      m.TargetID = k.target;
      // Seq repeats every 50 messages, so m0 and m50 both have seq 0. Between them only arrival
      // order decides which comes first.
      m.Seq = (i * 37) % 50;  // out of order, with repeats
      app->storeMessage(m);
      // The second store has the same ID, so the App must drop it. The model gets the message
      // once.
      app->storeMessage(m);  // stored once
      stored.push_back(m);
    }
  };
  store(0, 40);
  for (const char* key : keys) EXPECT_EQ(read(key), scan(key, "me")) << key;
  store(40, 90);  // arriving after a read
  for (const char* key : keys) EXPECT_EQ(read(key), scan(key, "me")) << key;
  // The model drops the same conversation, using the same key function under "me".
  app->ClearConversation("user:B");
  stored.erase(std::remove_if(stored.begin(), stored.end(),
                              [&](const ChatMessage& m) { return ConversationKey(m, "me") == "user:B"; }),
               stored.end());
  store(90, 120);
  for (const char* key : keys) EXPECT_EQ(read(key), scan(key, "me")) << key;
  // With own id "other", sender "me" no longer counts as self: me to B now keys as user:me. This
  // forces the App to rebuild its index.
  cfg->Set([](config::ConfigData& d) { d.UserID = "other"; });
  for (const char* key : keys) EXPECT_EQ(read(key), scan(key, "other")) << key;
}

}  // namespace
}  // namespace kelpa::appcore
