// The session through the pipe: a real kelpa-server on the built-in address
// and real agents, in a private network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "shared/pb/kelpa.grpc.pb.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

using nlohmann::json;

// Each test starts its own built-in server; a test that needs other server flags resets srv_ and
// starts another.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StartBuiltInServer();
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv_ = std::move(*s);
  }
  std::unique_ptr<TestServer> srv_;
};

// A prefix test on gRPC's error text: "rpc error: code = NotFound desc = x" matches code
// "NotFound".
bool IsRpcError(const std::string& text, const std::string& code) {
  return text.rfind("rpc error: code = " + code + " desc = ", 0) == 0;
}

// Counts occurrences anywhere in the log, not whole lines; each search resumes one character past
// the last match.
int CountLines(const std::string& log, const std::string& what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
  return n;
}

TEST_F(SessionTest, BeforeAnyLoginCallsFailAndTheAgentKeepsRunning) {
  User a;
  EXPECT_EQ(a.Err("ListFriends"), "not logged in");
  EXPECT_EQ(a.Err("Start"), "not logged in");
  EXPECT_EQ(a.Err("SendMessage", {{"target_type", "user"}, {"target_id", "x"}, {"body", "hi"}}), "not logged in");
  EXPECT_EQ(a.Ok("SessionState"), json::parse(R"({"avatar":null,"logged_in":false,"user_id":""})"));
  // The failed calls do not bring the agent down.
  EXPECT_TRUE(a.agent().process().Running());
}

TEST_F(SessionTest, RegisterLogoutLogin) {
  User a;
  // A failed registration passes the server's status on and changes nothing.
  std::string bad = a.Err("Register", {{"username", "alice"}, {"password", "pw"}, {"phone", "+86 1"}, {"code", "1"}});
  // The server's error text is passed through unchanged, so only its gRPC prefix is checked.
  EXPECT_TRUE(IsRpcError(bad, "InvalidArgument")) << bad;
  EXPECT_EQ(a.Ok("SessionState")["logged_in"], false);

  ASSERT_TRUE(a.Register(*srv_, "alice").ok());
  EXPECT_EQ(a.Ok("SessionState"), (json{{"avatar", nullptr}, {"logged_in", true}, {"user_id", a.id}}));
  // The config file on disk already holds the user id and a non-empty token right after
  // registration, before any Start.
  json cfg = a.ConfigFile();
  EXPECT_EQ(cfg["user_id"], a.id);
  EXPECT_FALSE(cfg["token"].get<std::string>().empty());

  // Logged in but not started: no device yet.
  EXPECT_EQ(a.Err("AddShare", {{"name", "docs"}, {"local_path", a.home()}}),
            "device not registered yet; start the app first");

  // Compares the exact response text, so field order and formatting matter as well as the values.
  EXPECT_EQ(a.Raw("GetMyProfile"),
            R"({"id":1,"ok":true,"result":{"user_id":")" + a.id +
                R"(","username":"alice","display_name":"alice display","description":"","phone":")" + a.phone +
                R"(","avatar":""}})");
  // Non-ASCII text must come back unchanged from the profile.
  a.Ok("UpdateProfile", {{"display_name", "爱丽丝"}, {"description", "你好"}});
  json p = a.Ok("GetMyProfile");
  EXPECT_EQ(p["display_name"], "爱丽丝");
  EXPECT_EQ(p["description"], "你好");

  ASSERT_TRUE(a.Ok("Start").is_object());
  // Start returns at once and the device registers afterwards, so the test polls the config file
  // for device_id for up to 20 s.
  ASSERT_TRUE(WaitUntil(20000, [&] { return !a.ConfigFile().value("device_id", "").empty(); })) << a.agent().Log();

  EXPECT_EQ(a.Ok("Logout"), json::object());
  EXPECT_EQ(a.Ok("SessionState"), json::parse(R"({"avatar":null,"logged_in":false,"user_id":""})"));
  // Logout clears the token, user id and device id in the file as well as in memory.
  cfg = a.ConfigFile();
  EXPECT_EQ(cfg["token"], "");
  EXPECT_EQ(cfg["user_id"], "");
  EXPECT_EQ(cfg["device_id"], "");
  EXPECT_EQ(a.Err("Start"), "not logged in");

  std::string wrong = a.Err("Login", {{"username", "alice"}, {"password", "nope"}});
  EXPECT_TRUE(IsRpcError(wrong, "Unauthenticated")) << wrong;
  EXPECT_EQ(a.Ok("SessionState")["logged_in"], false);

  ASSERT_TRUE(a.Login().ok());
  EXPECT_EQ(a.Ok("SessionState")["user_id"], a.id);
  // The first Start after the new login registers the device again.
  a.Ok("Start");
  // Logout cleared the device id, so a new one must appear in the file after this Start.
  EXPECT_TRUE(WaitUntil(20000, [&] { return !a.ConfigFile().value("device_id", "").empty(); })) << a.agent().Log();
}

TEST_F(SessionTest, GuessesFromTheSameAddressDoNotHoldBackARegisteredDevice) {
  // The guesser's delay must still hold after the device's login, however
  // long that takes on a busy machine: its first delay is an hour.
  srv_.reset();
  // An hour-long first delay keeps the guesser held back for the rest of the test, however slow
  // the device's own login is.
  auto s = StartBuiltInServer("", {"--login-base-delay-seconds", "3600"});
  ASSERT_TRUE(s.ok()) << s.status().message();
  srv_ = std::move(*s);
  User a;
  ASSERT_TRUE(a.RegisterAndStart(*srv_, "alice").ok());
  ASSERT_TRUE(WaitUntil(20000, [&] { return !a.ConfigFile().value("device_id", "").empty(); })) << a.agent().Log();
  EXPECT_EQ(a.Ok("Logout"), json::object());

  // A guesser on the agent's own address, until the server holds it back.
  auto guesser = kelpa::v1::AuthService::NewStub(srv_->Channel());
  auto guess = [&] {
    kelpa::v1::LoginRequest r;
    r.set_username("alice");
    r.set_password("guess");
    kelpa::v1::AuthResponse resp;
    grpc::ClientContext c;
    return guesser->Login(&c, r, &resp).error_code();
  };
  bool held = false;
  // Stops at the first RESOURCE_EXHAUSTED; ten wrong guesses without one fail the test.
  for (int i = 0; i < 10 && !held; i++) held = guess() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  ASSERT_TRUE(held);
  // The agent shares the guesser's address, yet its login for the account that registered the
  // device is not held back.
  EXPECT_TRUE(a.Login().ok()) << "the device the account registered gets in";
  EXPECT_EQ(a.Ok("SessionState")["user_id"], a.id);
  EXPECT_EQ(guess(), grpc::StatusCode::RESOURCE_EXHAUSTED) << "and the guesser is still held back";
}

TEST_F(SessionTest, StartTwiceStartsNothingAndAStoredSessionStarts) {
  User a;
  ASSERT_TRUE(a.RegisterAndStart(*srv_, "alice").ok());
  ASSERT_TRUE(WaitUntil(30000, [&] { return CountLines(a.agent().Log(), "daemon up:") == 1; })) << a.agent().Log();
  EXPECT_EQ(a.Ok("Start"), json::object());
  // Waits 3 s to be sure a second "daemon up:" line never appears.
  EXPECT_FALSE(WaitUntil(3000, [&] { return CountLines(a.agent().Log(), "daemon up:") > 1; })) << a.agent().Log();

  // A fresh agent on the same profile makes its client from the stored token.
  ASSERT_TRUE(a.RestartAgent());
  EXPECT_EQ(a.Ok("SessionState")["user_id"], a.id);
  // The stored token gives the session state, but the client exists only after Start.
  EXPECT_EQ(a.Err("ListFriends"), "not logged in");  // no client before Start
  EXPECT_EQ(a.Ok("Start"), json::object());
  EXPECT_EQ(a.Ok("GetMyProfile")["username"], "alice");
  EXPECT_EQ(a.Ok("ListFriends"), json::parse(R"({"friends":[]})"));
}

// config.json copied into another profile, where the per-user key that
// sealed its token does not exist: the agent still starts, logged out, with
// the rest of the record kept, and the next login seals a fresh token.
TEST_F(SessionTest, TokenSealedUnderAnotherKeyStartsLoggedOutAndKeepsTheRest) {
  User a, b;
  ASSERT_TRUE(a.Register(*srv_, "alice").ok());
  json copied = a.ConfigFile();
  copied["shares"] = {{"share-1", "/srv/photos"}};
  copied["device_name"] = "laptop";
  // The copied token must carry the sealed prefix, or the copy would not exercise a key mismatch.
  ASSERT_TRUE(copied["token"].get<std::string>().rfind("kelpa-sealed:", 0) == 0) << copied.dump();
  {
    std::ofstream out(b.ConfigPath());
    out << copied.dump(2);
  }
  ASSERT_TRUE(b.RestartAgent()) << b.agent().Log();
  EXPECT_EQ(b.Ok("SessionState")["logged_in"], false);
  // The failure to open the token is logged exactly once and the agent keeps running.
  EXPECT_EQ(CountLines(b.agent().Log(), "stored token cannot be opened"), 1) << b.agent().Log();
  EXPECT_EQ(b.Err("Start"), "not logged in");

  b.username = a.username;
  b.password = a.password;
  ASSERT_TRUE(b.Login().ok());
  json saved = b.ConfigFile();
  // Logging in again keeps the copied shares, device name and server fingerprint and replaces only
  // the token.
  EXPECT_EQ(saved["shares"], copied["shares"]);
  EXPECT_EQ(saved["device_name"], "laptop");
  EXPECT_EQ(saved["server_cert_fp"], copied["server_cert_fp"]);
  EXPECT_NE(saved["token"], copied["token"]);
  // The fresh token opens under this profile's key: a restart stays logged in.
  ASSERT_TRUE(b.RestartAgent()) << b.agent().Log();
  EXPECT_EQ(b.Ok("SessionState")["logged_in"], true);
  EXPECT_EQ(b.Ok("SessionState")["user_id"], a.id);
  // The new token opens under b's own key, so no open failure is logged.
  EXPECT_EQ(CountLines(b.agent().Log(), "stored token cannot be opened"), 0) << b.agent().Log();
}

TEST_F(SessionTest, LoginWhileLoggedInReplacesTheSession) {
  User a, b, c;
  ASSERT_TRUE(a.RegisterAndStart(*srv_, "alice").ok());
  ASSERT_TRUE(b.RegisterAndStart(*srv_, "bob").ok());
  ASSERT_TRUE(c.RegisterAndStart(*srv_, "carol").ok());
  MakeFriends(a, b);
  MakeFriends(c, a);
  auto conversation = [](User& u, const std::string& key) {
    return u.Ok("GetConversation", {{"key", key}})["messages"];
  };
  // A subscription belongs to the pipe, not to the session: it outlives the switch.
  Subscriber sub(a);
  c.Ok("SendMessage", {{"target_type", "user"}, {"target_id", a.id}, {"body", "for alice"}});
  ASSERT_TRUE(WaitUntil(30000, [&] { return conversation(a, "user:" + c.id).size() == 1; }));

  // Alice's agent logs in as Bob without logging out first.
  auto r = a.Call("Login", {{"username", "bob"}, {"password", b.password}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(a.Ok("SessionState")["user_id"], b.id);
  EXPECT_EQ(a.Ok("GetMyProfile")["username"], "bob");
  EXPECT_EQ(conversation(a, "user:" + c.id), json::array());  // the store was emptied
  EXPECT_EQ(a.Ok("Start"), json::object());

  // Only Bob's messages reach the store now; Alice's old session is gone.
  c.Ok("SendMessage", {{"target_type", "user"}, {"target_id", a.id}, {"body", "alice again"}});
  MakeFriends(c, b);
  c.Ok("SendMessage", {{"target_type", "user"}, {"target_id", b.id}, {"body", "for bob"}});
  ASSERT_TRUE(WaitUntil(30000, [&] { return conversation(a, "user:" + c.id).size() == 1; }));
  EXPECT_EQ(conversation(a, "user:" + c.id)[0]["body"], "for bob");
  // Waits 4 s to make sure the message to Alice never arrives.
  EXPECT_FALSE(WaitUntil(4000, [&] { return conversation(a, "user:" + c.id).size() > 1; }));
  std::vector<std::string> pushed;
  // Reads until a full second passes with no event, so every pushed event is collected.
  while (sub.Next(1000)) {
  }
  for (const auto& e : sub.events()) pushed.push_back(e["body"]);
  // Exactly the two messages, in order: one from each session.
  EXPECT_EQ(pushed, (std::vector<std::string>{"for alice", "for bob"}));
}

TEST_F(SessionTest, FriendsRequestsLabelsAndGroups) {
  User a, b, c;
  ASSERT_TRUE(a.Register(*srv_, "alice").ok());
  ASSERT_TRUE(b.Register(*srv_, "bob").ok());
  ASSERT_TRUE(c.Register(*srv_, "carol").ok());

  // Compares the exact search response text, fields in this order.
  EXPECT_EQ(a.Raw("SearchUsers", {{"query", "bob"}}),
            R"({"id":1,"ok":true,"result":{"users":[{"user_id":")" + b.id +
                R"(","username":"bob","display_name":"bob display","avatar":"","description":""}]}})");
  EXPECT_EQ(a.Ok("ListFriends"), json::parse(R"({"friends":[]})"));

  // Alice asks Bob, who accepts; Carol asks Alice, who declines.
  a.Ok("SendFriendRequest", {{"target_user_id", b.id}, {"message", "我是爱丽丝"}});
  json reqs = b.Ok("ListFriendRequests")["requests"];
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["from"]["user_id"], a.id);
  EXPECT_EQ(reqs[0]["message"], "我是爱丽丝");
  // 64-bit integers are encoded as JSON strings.
  EXPECT_TRUE(reqs[0]["created_unix"].is_string());  // 64-bit integers as strings
  b.Ok("RespondFriendRequest", {{"requester_user_id", a.id}, {"accept", true}});
  c.Ok("SendFriendRequest", {{"target_user_id", a.id}, {"message", ""}});
  EXPECT_EQ(a.Ok("ListFriendRequests")["requests"].size(), 1u);
  a.Ok("RespondFriendRequest", {{"requester_user_id", c.id}, {"accept", false}});
  EXPECT_EQ(a.Ok("ListFriendRequests"), json::parse(R"({"requests":[]})"));
  EXPECT_EQ(a.Ok("ListFriends")["friends"].size(), 1u);
  EXPECT_EQ(a.Ok("ListFriends")["friends"][0]["user_id"], b.id);
  EXPECT_EQ(b.Ok("ListFriends")["friends"][0]["user_id"], a.id);
  EXPECT_EQ(c.Ok("ListFriends"), json::parse(R"({"friends":[]})"));
  // Sending a request to someone who is already a friend is refused.
  std::string dup = a.Err("SendFriendRequest", {{"target_user_id", b.id}});
  EXPECT_TRUE(IsRpcError(dup, "AlreadyExists")) << dup;

  // Labels.
  json label = a.Ok("CreateLabel", {{"name", "同学"}});
  EXPECT_EQ(label["name"], "同学");
  EXPECT_EQ(label["member_ids"], json::array());
  std::string lid = label["label_id"];
  a.Ok("AssignLabel", {{"label_id", lid}, {"friend_user_id", b.id}, {"remove", false}});
  EXPECT_EQ(a.Ok("ListLabels"), (json{{"labels", {{{"label_id", lid}, {"name", "同学"}, {"member_ids", {b.id}}}}}}));
  a.Ok("AssignLabel", {{"label_id", lid}, {"friend_user_id", b.id}, {"remove", true}});
  EXPECT_EQ(a.Ok("ListLabels")["labels"][0]["member_ids"], json::array());

  // Groups: create with Bob, add Carol, rename; Bob leaves.
  c.Ok("SendFriendRequest", {{"target_user_id", a.id}});
  a.Ok("RespondFriendRequest", {{"requester_user_id", c.id}, {"accept", true}});
  json g = a.Ok("CreateGroup", {{"name", "项目组"}, {"initial_member_ids", {b.id}}});
  std::string gid = g["group_id"];
  EXPECT_EQ(g["name"], "项目组");
  EXPECT_EQ(g["owner_id"], a.id);
  // Two members: the owner Alice and Bob.
  EXPECT_EQ(g["members"].size(), 2u);
  a.Ok("AddGroupMember", {{"group_id", gid}, {"user_id", c.id}});
  a.Ok("RenameGroup", {{"group_id", gid}, {"name", "新名字"}});
  json bg = b.Ok("ListGroups")["groups"];
  ASSERT_EQ(bg.size(), 1u);
  EXPECT_EQ(bg[0]["name"], "新名字");
  EXPECT_EQ(bg[0]["members"].size(), 3u);
  EXPECT_EQ(b.Ok("LeaveGroup", {{"group_id", gid}}), json::object());
  EXPECT_EQ(b.Ok("ListGroups"), json::parse(R"({"groups":[]})"));
  json ag = a.Ok("ListGroups");
  ASSERT_EQ(ag["groups"].size(), 1u) << ag.dump();
  std::set<std::string> left;
  for (const auto& m : ag["groups"][0]["members"]) left.insert(m["user_id"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{a.id, c.id}));
  // After leaving, Bob is no longer a member, so leaving again is NotFound.
  std::string again = b.Err("LeaveGroup", {{"group_id", gid}});
  EXPECT_TRUE(IsRpcError(again, "NotFound")) << again;
}

TEST_F(SessionTest, SharesAndGrants) {
  User a, b;
  // Only Alice needs a started agent: the share records her device id.
  ASSERT_TRUE(a.RegisterAndStart(*srv_, "alice").ok());
  ASSERT_TRUE(b.Register(*srv_, "bob").ok());
  MakeFriends(a, b);
  EXPECT_EQ(a.Ok("ListMyShares"), json::parse(R"({"shares":[]})"));

  json share = a.Ok("AddShare", {{"name", "照片"}, {"description", "假期"}, {"local_path", a.home()}});
  std::string sid = share["share_id"];
  EXPECT_EQ(share, (json{{"share_id", sid}, {"name", "照片"}, {"owner_user_id", a.id},
                         {"owner_device_id", a.ConfigFile()["device_id"]}, {"grants", json::array()},
                         {"description", "假期"}}));
  EXPECT_EQ(a.Ok("SharePath", {{"share_id", sid}}), (json{{"path", a.home()}}));
  EXPECT_EQ(b.Ok("ListAccessibleShares"), json::parse(R"({"shares":[]})"));

  a.Ok("GrantShare", {{"share_id", sid}, {"grantee_type", "friend"}, {"grantee_id", b.id}, {"perm", "ro"}});
  EXPECT_EQ(a.Ok("ListMyShares")["shares"][0]["grants"],
            (json{{{"grantee_type", "friend"}, {"grantee_id", b.id}, {"perm", "ro"}}}));
  json acc = b.Ok("ListAccessibleShares")["shares"];
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0]["share_id"], sid);
  EXPECT_EQ(acc[0]["perm"], "ro");
  EXPECT_EQ(acc[0]["owner_username"], "alice");
  EXPECT_TRUE(acc[0]["owner_online"].is_boolean());

  // "x" is not a valid permission, so the grant is refused.
  std::string bad = a.Err("GrantShare", {{"share_id", sid}, {"grantee_type", "friend"}, {"grantee_id", b.id}, {"perm", "x"}});
  EXPECT_TRUE(IsRpcError(bad, "InvalidArgument")) << bad;
  // Revoking removes the grant from both views: Bob's accessible shares and Alice's share record.
  a.Ok("RevokeGrant", {{"share_id", sid}, {"grantee_type", "friend"}, {"grantee_id", b.id}});
  EXPECT_EQ(b.Ok("ListAccessibleShares"), json::parse(R"({"shares":[]})"));
  EXPECT_EQ(a.Ok("ListMyShares")["shares"][0]["grants"], json::array());
}

}  // namespace
}  // namespace kelpa::testing
