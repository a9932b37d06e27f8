// Chat between two real agents through a real kelpa-server, observed by
// pipe subscribers: keys, delivery, the store, a server restart, attachments.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "shared/base/base64.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

using nlohmann::json;

// The exact error text the agent returns from SendFile and SendImage for a file over the 16 MiB
// limit; the test compares it byte for byte.
const char kTooLarge[] = "文件超过 16MB 上限，请用共享目录传输大文件";

// Each test gets a fresh built-in server with alice and bob registered, started and made friends.
// The helpers below read the server's sqlite database directly to see what it stored.
class ChatTest : public ::testing::Test {
 protected:
  // The order is needed: the server must exist before users register against it, and both users
  // must be started before MakeFriends. A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    auto s = StartBuiltInServer();
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(a_.RegisterAndStart(*srv_, "alice").ok());
    ASSERT_TRUE(b_.RegisterAndStart(*srv_, "bob").ok());
    MakeFriends(a_, b_);
  }

  void Send(User& from, const std::string& type, const std::string& to, const std::string& body) {
    from.Ok("SendMessage", {{"target_type", type}, {"target_id", to}, {"body", body}});
  }
  // Returns only the messages array. Keys take the form "user:<id>" or "group:<id>".
  json Conversation(User& u, const std::string& key) { return u.Ok("GetConversation", {{"key", key}})["messages"]; }

  // Counts rows in the server's attachments table, opened read-only. It yields -1 when the open,
  // prepare or step fails, so a check against 2 fails instead of passing by accident.
  int Attachments() {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2((srv_->data_dir() + "/kelpa.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM attachments", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
      // These run on every path, including a failed open or prepare. sqlite3_finalize and
      // sqlite3_close both accept null.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // The client ids the server stored with each message of body.
  std::vector<std::string> ClientIds(const std::string& body) {
    // Stays empty if the database cannot be opened, which makes the size checks in the test fail.
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((srv_->data_dir() + "/kelpa.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT client_msg_id FROM messages WHERE body = ?", -1, &st, nullptr) == SQLITE_OK) {
        // The -1 length reads body up to its terminator. SQLITE_TRANSIENT makes sqlite take its
        // own copy.
        sqlite3_bind_text(st, 1, body.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ids;
  }

  std::unique_ptr<TestServer> srv_;
  User a_, b_;
};

// Every send carries an id of its own, so the server can recognise a
// repeated send; sends while the server restarts arrive once each.
TEST_F(ChatTest, EverySendCarriesItsOwnClientIdAndSendsDuringARestartArriveOnce) {
  // The three bodies are identical, so only distinct client ids can keep the server from treating
  // the later sends as repeats.
  for (int i = 0; i < 3; ++i) Send(a_, "user", b_.id, "same words");
  auto ids = ClientIds("same words");
  ASSERT_EQ(ids.size(), 3u);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 32u) << id;

  Subscriber sb(b_);
  // The restart begins about 200 ms in, inside the roughly 400 ms of sends below (8 sends, 50 ms
  // apart), so some sends fall during it.
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(srv_->Restart().ok());
  });
  std::vector<std::string> sent;
  // A pipe of its own returns each reply instead of failing the test. Only sends answered with ok
  // are counted as sent.
  auto pipe = a_.Connect();
  ASSERT_TRUE(pipe);
  pipe->SetToken(a_.agent().token());
  for (int i = 0; i < 8; ++i) {
    std::string body = "during restart " + std::to_string(i);
    json r = pipe->Call("SendMessage", {{"target_type", "user"}, {"target_id", b_.id}, {"body", body}});
    if (r.is_object() && r.value("ok", false)) sent.push_back(body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  restart.join();
  ASSERT_FALSE(sent.empty());
  // Each accepted send is stored exactly once, even if it was retried across the restart.
  for (const auto& body : sent) EXPECT_EQ(ClientIds(body).size(), 1u) << body;
}

TEST_F(ChatTest, EveryMessageReachesEverySubscriberOnceUnderItsConversationKey) {
  json g = a_.Ok("CreateGroup", {{"name", "两人组"}, {"initial_member_ids", {b_.id}}});
  std::string gid = g["group_id"];
  std::vector<std::unique_ptr<Subscriber>> subs;
  // Two subscribers per user show that events reach every pipe, not just one per agent.
  for (User* u : {&a_, &a_, &b_, &b_}) subs.push_back(std::make_unique<Subscriber>(*u));

  Send(b_, "user", a_.id, "你好 alice");
  Send(a_, "user", b_.id, "hi bob");
  Send(a_, "group", gid, "group from alice");
  Send(b_, "group", gid, "group from bob");

  for (auto& s : subs) {
    // Each user is sender or recipient of all four messages, so every subscriber gets four.
    // Distinct ids rule out duplicates, and Quiet then checks that nothing more arrives.
    auto events = s->Take(4);
    ASSERT_EQ(events.size(), 4u);
    std::set<std::string> ids;
    for (const auto& e : events) ids.insert(e["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(s->Quiet(1500));
  }

  // The record of an event line: keys in order, numbers as numbers.
  const std::string& line = subs[0]->lines().front();
  // Bob's message to alice was sent first, so it is the first event.
  json first = subs[0]->events().front();
  // The exact string pins the key order. It also shows that file_size, created_unix and seq are
  // JSON numbers, not strings.
  EXPECT_EQ(line, R"({"data":{"id":")" + first["id"].get<std::string>() + R"(","sender_id":")" + b_.id +
                      R"(","target_type":"user","target_id":")" + a_.id +
                      R"(","body":"你好 alice","type":"","attachment_id":"","file_name":"","file_size":0,)"
                      R"("created_unix":)" + std::to_string(first["created_unix"].get<int64_t>()) +
                      R"(,"seq":)" + std::to_string(first["seq"].get<int64_t>()) + R"(},"event":"message"})");
  EXPECT_GT(first["created_unix"].get<int64_t>(), 0);

  // Both sides file the one-to-one chat under the other's id, the group
  // chat under the group, whoever wrote.
  for (auto [u, other] : {std::pair<User*, User*>{&a_, &b_}, {&b_, &a_}}) {
    json one = Conversation(*u, "user:" + other->id);
    ASSERT_EQ(one.size(), 2u) << one.dump();
    EXPECT_EQ(one[0]["body"], "你好 alice");
    EXPECT_EQ(one[1]["body"], "hi bob");
    // seq follows send order within a conversation.
    EXPECT_LT(one[0]["seq"].get<int64_t>(), one[1]["seq"].get<int64_t>());
    json group = Conversation(*u, "group:" + gid);
    ASSERT_EQ(group.size(), 2u) << group.dump();
    EXPECT_EQ(group[0]["sender_id"], a_.id);
    EXPECT_EQ(group[1]["sender_id"], b_.id);
    EXPECT_EQ(group[0]["target_type"], "group");
  }
  // An unknown conversation is an empty list, not an error. Raw shows the whole reply, including
  // its request id.
  EXPECT_EQ(a_.Raw("GetConversation", {{"key", "user:nobody"}}), R"({"id":1,"ok":true,"result":{"messages":[]}})");
}

TEST_F(ChatTest, AfterAServerRestartThePumpResubscribesAndClearedMessagesStayCleared) {
  Subscriber sa(a_), sb(b_);
  for (int i = 1; i <= 3; ++i) Send(b_, "user", a_.id, "before " + std::to_string(i));
  ASSERT_EQ(sa.Take(3).size(), 3u);
  ASSERT_EQ(sb.Take(3).size(), 3u);
  // Only alice's copy is cleared; bob's keeps all three messages.
  EXPECT_EQ(a_.Ok("ClearConversation", {{"key", "user:" + b_.id}}), json::object());
  EXPECT_EQ(Conversation(a_, "user:" + b_.id), json::array());

  ASSERT_TRUE(srv_->Restart().ok());
  // The agents' connections come back by themselves.
  ASSERT_TRUE(WaitUntil(30000, [&] { return b_.Call("GetMyProfile").value("ok", false); }));
  Send(b_, "user", a_.id, "after restart");
  for (Subscriber* s : {&sa, &sb}) {
    // The longer timeout allows for the agents to reconnect and resubscribe after the restart.
    auto events = s->Take(1, 30000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["body"], "after restart");
    // The history sent again on resubscribing is not pushed again.
    EXPECT_TRUE(s->Quiet(4000));
  }
  // Alice holds only the new message, while bob holds 3 + 1 = 4. This shows that the resent
  // history did not refill alice's cleared conversation.
  json conv = Conversation(a_, "user:" + b_.id);
  ASSERT_EQ(conv.size(), 1u) << conv.dump();
  EXPECT_EQ(conv[0]["body"], "after restart");
  EXPECT_EQ(Conversation(b_, "user:" + a_.id).size(), 4u);
}

TEST_F(ChatTest, FilesUpTo16MiBAreSentAndDownloadedLargerOnesAreRefused) {
  Subscriber sb(b_);
  // Exactly 16 << 20 = 16777216 bytes, which is at the limit. The bytes vary with position, so a
  // misplaced or dropped chunk would change the content.
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The non-ASCII name checks that file_name passes through unchanged.
  std::string path = a_.home() + "/资料.bin";
  std::ofstream(path, std::ios::binary) << data;

  a_.Ok("SendFile", {{"target_type", "user"}, {"target_id", b_.id}, {"path", path}});
  auto events = sb.Take(1);
  ASSERT_EQ(events.size(), 1u);
  json m = events[0];
  EXPECT_EQ(m["type"], "file");
  EXPECT_EQ(m["body"], "");
  EXPECT_EQ(m["file_name"], "资料.bin");
  EXPECT_EQ(m["file_size"], 16 << 20);
  ASSERT_FALSE(m["attachment_id"].get<std::string>().empty());
  json got = b_.Ok("DownloadAttachment", {{"attachment_id", m["attachment_id"]}});
  EXPECT_EQ(got["file_name"], "资料.bin");
  auto bytes = Base64Decode(got["data"].get<std::string>());
  ASSERT_TRUE(bytes.ok());
  // Uses EXPECT_TRUE rather than EXPECT_EQ so a mismatch prints only the size, not 16 MiB of data.
  EXPECT_TRUE(*bytes == data) << "downloaded " << bytes->size() << " bytes";

  std::string pic = a_.home() + "/pic.png";
  // Only the 8-byte PNG signature followed by " not really" gives 19 bytes. SendImage accepts it
  // and reports that size without needing a real picture.
  std::ofstream(pic, std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
  a_.Ok("SendImage", {{"target_type", "user"}, {"target_id", b_.id}, {"path", pic}});
  events = sb.Take(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "image");
  EXPECT_EQ(events[0]["file_name"], "pic.png");
  EXPECT_EQ(events[0]["file_size"], 19);
  EXPECT_FALSE(events[0]["attachment_id"].get<std::string>().empty());

  ASSERT_EQ(Attachments(), 2);
  // One more byte makes the file 16 MiB + 1, so both SendFile and SendImage refuse it.
  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(a_.Err("SendFile", {{"target_type", "user"}, {"target_id", b_.id}, {"path", path}}), kTooLarge);
  EXPECT_EQ(a_.Err("SendImage", {{"target_type", "user"}, {"target_id", b_.id}, {"path", path}}), kTooLarge);
  std::string missing = a_.home() + "/missing.bin";
  EXPECT_EQ(a_.Err("SendFile", {{"target_type", "user"}, {"target_id", b_.id}, {"path", missing}}),
            "open " + missing + ": No such file or directory");
  // A directory opens but fails on read, so the error names read, not open.
  EXPECT_EQ(a_.Err("SendFile", {{"target_type", "user"}, {"target_id", b_.id}, {"path", a_.home()}}),
            "read " + a_.home() + ": Is a directory");
  // Refused sends store no attachment, and Quiet shows that bob receives no message from them.
  EXPECT_EQ(Attachments(), 2);
  EXPECT_TRUE(sb.Quiet(1500));
}

}  // namespace
}  // namespace kelpa::testing
