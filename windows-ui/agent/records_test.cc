// The readers and the parameter encodings, through a client talking to a
// scripted pipe peer that answers with the row's result.
#include <QApplication>
#include <QTest>
#include <functional>
#include <sstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "agent/scripted_peer.h"

using kp::testing::ScriptedPeer;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so {0,1,2} gives "000102". The
// expected texts in the rows use this form.
std::string Hex(const kp::Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

// A short text of what a method returned, for comparing with the table.
using Reader = std::function<std::string(kp::AgentClient&)>;

// Maps a method name to a function that calls that AgentClient method and flattens the answer into
// text. readers() looks up each row's method here with at().
std::map<std::string, Reader> Readers() {
  return {
      {"ListFriends",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         auto friends = c.ListFriends();
         for (auto& u : friends) o << u.user_id << "/" << Hex(u.avatar) << ";";
         // The count comes first so that entries with empty fields still show how many were read.
         // For example, the avatar row yields "5:" followed by five entries.
         return std::to_string(friends.size()) + ":" + o.str();
       }},
      {"GetConversation",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         // The peer answers the same result whatever is asked, so this argument only affects the
         // request line.
         for (auto& m : c.GetConversation("user:u1"))
           o << m.id << " body=" << m.body << " created=" << m.created_unix << " seq=" << m.seq << ";";
         return o.str();
       }},
      {"ListFriendRequests",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         for (auto& r : c.ListFriendRequests())
           o << r.from.user_id << " " << r.created_unix << " " << r.message << ";";
         return o.str();
       }},
      {"ListLabels",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         // Only the number of member ids is printed, which shows whether member_ids was read as a
         // list or left empty.
         for (auto& l : c.ListLabels()) o << l.label_id << "=" << l.member_ids.size() << ";";
         return o.str();
       }},
      {"ListAccessibleShares",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         for (auto& s : c.ListAccessibleShares()) o << s.share_id << " online=" << s.owner_online << ";";
         return o.str();
       }},
      {"ListGroups",
       [](kp::AgentClient& c) {
         std::ostringstream o;
         for (auto& g : c.ListGroups()) o << g.group_id << " members=" << g.members.size() << ";";
         return o.str();
       }},
      {"MountInfo",
       [](kp::AgentClient& c) {
         auto m = c.MountInfo("s1");
         // to_string on a bool prints 1 or 0, which is why the mount rows expect digits.
         return std::to_string(m.kind) + " " + m.point + " " + std::to_string(m.mounted);
       }},
      {"SessionState",
       [](kp::AgentClient& c) {
         auto s = c.SessionState();
         return std::to_string(s.logged_in) + " [" + s.user_id + "] [" + Hex(s.avatar) + "]";
       }},
      {"SharePath", [](kp::AgentClient& c) { return c.SharePath("s1"); }},
      {"DownloadAttachment",
       [](kp::AgentClient& c) {
         auto a = c.DownloadAttachment("a1");
         return Hex(a.data) + " " + a.file_name;
       }},
  };
}

}  // namespace

// init builds a fresh temporary user, scripted peer and client before every test function, and
// cleanup removes them afterwards.
class RecordsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::unique_ptr<kp::AgentClient> client_;
  // The peer's script reads this field when a request arrives. Each test must set it before
  // calling a client method.
  std::string result_;  // what the peer answers to every request

 private slots:
  void init() {
    user_ = std::make_unique<kp::testing::TempUser>();
    // The request line is ignored, and every request is answered with Ok(result_), so a row's
    // result text becomes the "result" member of the reply.
    peer_ = std::make_unique<ScriptedPeer>([this](const std::string&) {
      return kp::testing::PeerReply{ScriptedPeer::Ok(result_)};
    });
    client_ = std::make_unique<kp::AgentClient>();
    // The peer is built first, so its endpoint file and listening pipe exist when the client looks
    // for the agent.
    client_->EnsureRunning();
  }
  void cleanup() {
    // Torn down in the reverse order of init, so the client goes before the peer it is connected
    // to, and the temporary user goes last.
    client_.reset();
    peer_.reset();
    user_.reset();
  }

  void readers_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("result");
    // readers() writes "type_error" when the call throws nlohmann type_error, so a row can expect
    // strict reading to fail.
    QTest::addColumn<QString>("expected");  // or "type_error"
    auto row = [](const char* name, const char* m, const char* r, const char* e) {
      QTest::newRow(name) << QString(m) << QString::fromUtf8(r) << QString::fromUtf8(e);
    };
    row("friends empty", "ListFriends", R"({"friends":[]})", "0:");
    row("friends missing", "ListFriends", "{}", "0:");
    row("friends null", "ListFriends", R"({"friends":null})", "0:");
    row("friends not a list", "ListFriends", R"({"friends":{"user_id":"u"}})", "0:");
    // An empty avatar and a missing avatar give no bytes. "AAEC" decodes to 000102. Text that is
    // not Base64, and the number 5, both fall back to no bytes and do not throw.
    row("avatar forms", "ListFriends",
        R"({"friends":[{"user_id":"a","avatar":""},{"user_id":"b"},{"user_id":"c","avatar":"AAEC"},{"user_id":"d","avatar":"not base64!"},{"user_id":"e","avatar":5}]})",
        "5:a/;b/;c/000102;d/;e/;");
    // Traced through JsonInt64: "12ab" gives 12; "abc" gives 0; 1.9 gives 1 and -1.9 gives -1;
    // true gives 0; the 20-digit string overflows to 0; "  -42" gives -42; 2^64-1 wraps to -1.
    row("int64 forms", "GetConversation",
        R"({"messages":[{"id":"n","created_unix":1700000000},{"id":"s","created_unix":"1700000000"},{"id":"t","created_unix":"12ab"},{"id":"l","created_unix":"abc"},{"id":"f","created_unix":1.9},{"id":"g","created_unix":-1.9},{"id":"b","created_unix":true},{"id":"big","created_unix":"99999999999999999999"},{"id":"sp","created_unix":"  -42"},{"id":"u","created_unix":18446744073709551615}]})",
        "n body= created=1700000000 seq=0;s body= created=1700000000 seq=0;t body= created=12 seq=0;"
        "l body= created=0 seq=0;f body= created=1 seq=0;g body= created=-1 seq=0;b body= created=0 seq=0;"
        "big body= created=0 seq=0;sp body= created=-42 seq=0;u body= created=-1 seq=0;");
    // A body that is the number 12 is not a string, so it reads empty.
    row("chat fields", "GetConversation",
        R"({"messages":[{"id":"m1","body":"你好","seq":7},{"id":"m2","body":12}]})",
        "m1 body=你好 created=0 seq=7;m2 body= created=0 seq=0;");
    row("conversation empty", "GetConversation", R"({"messages":[]})", "");
    // The second request has no "from", and the third element is not an object at all. Both read
    // as empty records and print " 0 ...;".
    row("requests", "ListFriendRequests",
        R"({"requests":[{"from":{"user_id":"u1"},"created_unix":"1700000000","message":"hi"},{"message":"no from"},"odd"]})",
        "u1 1700000000 hi; 0 no from; 0 ;");
    // One non-string id makes the whole list call throw, unlike the lenient string reader.
    row("label ids must be strings", "ListLabels",
        R"({"labels":[{"label_id":"l1","member_ids":["u1",5]}]})", "type_error");
    // A null member_ids is not an array, so it gives an empty list without an error.
    row("label ids null", "ListLabels",
        R"({"labels":[{"label_id":"l1","member_ids":null},{"label_id":"l2","member_ids":["u1","u2"]}]})",
        "l1=0;l2=2;");
    row("owner_online missing", "ListAccessibleShares", R"({"shares":[{"share_id":"s1"}]})",
        "s1 online=0;");
    row("owner_online true", "ListAccessibleShares",
        R"({"shares":[{"share_id":"s1","owner_online":true}]})", "s1 online=1;");
    // json::value throws when the member exists with a different type, here a string where a bool
    // is expected.
    row("owner_online text", "ListAccessibleShares",
        R"({"shares":[{"share_id":"s1","owner_online":"yes"}]})", "type_error");
    // json::value on a number instead of an object throws as well.
    row("accessible share not an object", "ListAccessibleShares", R"({"shares":[3]})", "type_error");
    row("group members", "ListGroups",
        R"({"groups":[{"group_id":"g1","members":[{"user_id":"a"},{"user_id":"b"}]},{"group_id":"g2","members":"x"}]})",
        "g1 members=2;g2 members=0;");
    // Kind 0, an empty point between the two spaces, and mounted 0.
    row("mount empty", "MountInfo", "{}", "0  0");
    // The JSON escapes decode to two leading backslashes and one inner backslash. The ordinary C++
    // literal on the next line spells the same text.
    row("mount net path", "MountInfo", R"({"kind":2,"mounted":true,"point":"\\\\kelpa\\bob@docs"})",
        "2 \\\\kelpa\\bob@docs 1");
    // The float kind is truncated to 1 when converted to int.
    row("mount kind float and bool", "MountInfo", R"({"kind":1.7,"mounted":false,"point":"Z:"})", "1 Z: 0");
    row("mount kind text", "MountInfo", R"({"kind":"2"})", "type_error");
    row("mount mounted number", "MountInfo", R"({"mounted":1})", "type_error");
    row("mount not an object", "MountInfo", "[]", "type_error");
    row("session logged out", "SessionState", R"({"avatar":null,"logged_in":false,"user_id":""})",
        "0 [] []");
    row("session logged in", "SessionState", R"({"avatar":"AAEC","logged_in":true,"user_id":"u1"})",
        "1 [u1] [000102]");
    row("session flag text", "SessionState", R"({"logged_in":"true"})", "type_error");
    row("share path", "SharePath", R"({"path":"/srv/共享"})", "/srv/共享");
    row("share path missing", "SharePath", R"({"path":null})", "");
    row("attachment none", "DownloadAttachment", R"({"data":null,"file_name":"a.txt"})", " a.txt");
    row("attachment data", "DownloadAttachment", R"({"data":"AAEC","file_name":"b"})", "000102 b");
  }
  void readers() {
    QFETCH(QString, method);
    QFETCH(QString, result);
    QFETCH(QString, expected);
    result_ = result.toStdString();
    std::string got;
    try {
      got = Readers().at(method.toStdString())(*client_);
    } catch (const nlohmann::json::type_error&) {
      got = "type_error";
    }
    QCOMPARE(QString::fromStdString(got), expected);
  }

  void parameterEncodings_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("line");
    auto row = [](const char* name, int which, const char* line) {
      QTest::newRow(name) << which << QString::fromUtf8(line);
    };
    // Each row is the exact request line expected on the pipe, with "T" standing in for the peer's
    // random token. Keys appear in alphabetical order, and the ids keep the caller's order.
    row("SetAvatar no bytes", 0, R"({"id":1,"method":"SetAvatar","params":{"avatar":""},"token":"T"})");
    row("SetAvatar bytes", 1, R"({"id":1,"method":"SetAvatar","params":{"avatar":"AAEC"},"token":"T"})");
    row("CreateGroup no members", 2,
        R"({"id":1,"method":"CreateGroup","params":{"initial_member_ids":[],"name":"组"},"token":"T"})");
    row("CreateGroup members", 3,
        R"({"id":1,"method":"CreateGroup","params":{"initial_member_ids":["u2","u1"],"name":"g"},"token":"T"})");
    row("RespondFriendRequest false", 4,
        R"({"id":1,"method":"RespondFriendRequest","params":{"accept":false,"requester_user_id":"u1"},"token":"T"})");
    row("AssignLabel remove", 5,
        R"({"id":1,"method":"AssignLabel","params":{"friend_user_id":"f","label_id":"l","remove":true},"token":"T"})");
    row("SendImage UTF-16 path", 6,
        R"({"id":1,"method":"SendImage","params":{"path":"/tmp/图片.png","target_id":"u1","target_type":"user"},"token":"T"})");
    row("Logout no params", 7, R"({"id":1,"method":"Logout","params":{},"token":"T"})");
  }
  void parameterEncodings() {
    QFETCH(int, which);
    QFETCH(QString, line);
    // These tests only check what was sent, so any valid result will do as the reply.
    result_ = "{}";
    switch (which) {
      case 0: client_->SetAvatar({}); break;
      case 1: client_->SetAvatar({0, 1, 2}); break;
      case 2: client_->CreateGroup("组", {}); break;
      case 3: client_->CreateGroup("g", {"u2", "u1"}); break;
      case 4: client_->RespondFriendRequest("u1", false); break;
      case 5: client_->AssignLabel("l", "f", true); break;
      // The path is given as UTF-16, and the expected line carries its UTF-8 form.
      case 6: client_->SendImage("user", "u1", u"/tmp/图片.png"); break;
      case 7: client_->Logout(); break;
    }
    QString expected = line;
    // The quotes are included in the match so that only the token value is replaced.
    expected.replace(QStringLiteral("\"T\""), QString::fromStdString("\"" + peer_->token() + "\""));
    // Serve records each line before it answers. Once the call has returned, the request is
    // already the last entry, with its trailing newline.
    QCOMPARE(QString::fromStdString(peer_->Lines().back()), expected + "\n");
  }

  // These records are read from the whole result object rather than from a list inside it.
  void recordsFromResultObject() {
    result_ = R"({"group_id":"g1","name":"n","owner_id":"o","members":[{"user_id":"a","role":"owner","display_name":"甲","avatar":"AAEC"}]})";
    kp::Group g = client_->CreateGroup("n", {"a"});
    QCOMPARE(g.group_id, std::string("g1"));
    QCOMPARE(g.members.size(), size_t(1));
    QCOMPARE(g.members[0].display_name, std::string("甲"));
    QCOMPARE(g.members[0].avatar, (kp::Bytes{0, 1, 2}));
    result_ = R"({"share_id":"s","name":"docs","owner_user_id":"o","owner_device_id":"d","description":"x","grants":[{"grantee_type":"friend","grantee_id":"u","perm":"rw"}]})";
    kp::ShareRecord s = client_->AddShare("docs", "x", "/srv");
    QCOMPARE(s.grants.size(), size_t(1));
    QCOMPARE(s.grants[0].perm, std::string("rw"));
    result_ = R"({"user_id":"u","username":"bob","display_name":"Bob","description":"d","phone":"138","avatar":""})";
    kp::MyProfile p = client_->GetMyProfile();
    QCOMPARE(p.phone, std::string("138"));
    // An empty avatar string gives no bytes.
    QVERIFY(p.avatar.empty());
  }

  void lenientReadersNeverThrow() {
    using nlohmann::json;
    // Null, number, string, array and empty object: none of them has member k, so every lenient
    // reader returns its empty value.
    for (const json& v : {json(nullptr), json(3), json("s"), json::array({1}), json::object()}) {
      QCOMPARE(kp::JsonString(v, "k"), std::string());
      QCOMPARE(kp::JsonInt64(v, "k"), int64_t(0));
      QVERIFY(kp::JsonBytes(v, "k").empty());
      QCOMPARE(kp::ParseUserSummary(v).user_id, std::string());
    }
    QCOMPARE(kp::JsonInt64(json{{"k", 1}}, "k"), int64_t(1));
  }
};

UI_TEST_MAIN(RecordsTest)
#include "records_test.moc"
