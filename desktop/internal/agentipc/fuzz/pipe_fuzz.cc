// Fuzz target for what the UI writes on the pipe: the bytes of a connection,
// arriving in pieces, split into request lines, and each line answered.
// Checks that the lines are exactly the "\n"-separated pieces of the bytes,
// that every reply is one line of JSON: {"id": integer, "ok": boolean,
// then "result" when ok, or "error" when not}, and that keys in another
// case get the same reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/internal/agentipc/linereader.h"
#include "desktop/internal/agentipc/server.h"
#include "tests/fuzz/upper_keys.h"

namespace kelpa::agentipc {
namespace {

// A core that answers from its arguments and calls no server, so that every
// answer the pipe renders carries text the request chose.
class EchoCore final : public App {
 public:
  Status Login(const std::string&, const std::string&) override { return Status::Error("not logged in"); }
  Status Register(const std::string& u, const std::string&, const std::string&, const std::string&,
                  const std::string&) override {
    return Status::Error("register: " + u);
  }
  Status SendSmsCode(const std::string&, const std::string&) override { return Status::Ok(); }
  Status ResetPassword(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  Status Logout() override { return Status::Ok(); }
  Status Start() override { return Status::Error("not logged in"); }
  void Stop() override {}
  bool LoggedIn() override { return false; }
  // A byte that is not valid UTF-8 and a newline: SessionState's user_id must still come out as
  // one line of parseable JSON.
  std::string UserID() override { return "u\xff\n"; }
  // The PNG-like bytes hold CR, LF and a high byte. Base64 keeps them out of the reply line.
  std::optional<std::string> MyAvatar() override { return std::string("\x89PNG\r\n", 6); }

  Result<v1::MyProfile> GetMyProfile() override { return v1::MyProfile(); }
  Status UpdateProfile(const std::string&, const std::string&) override { return Status::Ok(); }
  Status SetAvatar(const std::string&) override { return Status::Ok(); }
  // Two default records exercise list rendering of messages with no fields set.
  Result<std::vector<v1::UserSummary>> Friends() override { return std::vector<v1::UserSummary>(2); }
  Result<std::vector<v1::UserSummary>> SearchUsers(const std::string& q) override {
    v1::UserSummary u;
    // The query is echoed as display_name, so arbitrary request text flows through pb::ToJson into
    // the result.
    u.set_display_name(q);
    return std::vector<v1::UserSummary>{u};
  }
  Status SendFriendRequest(const std::string&, const std::string&) override { return Status::Ok(); }
  Result<std::vector<v1::FriendRequest>> FriendRequests() override { return std::vector<v1::FriendRequest>(1); }
  Status RespondFriendRequest(const std::string&, bool) override { return Status::Ok(); }
  Result<std::vector<v1::Group>> Groups() override { return std::vector<v1::Group>(); }
  Result<v1::Group> CreateGroup(const std::string& name, const std::vector<std::string>& ids) override {
    v1::Group g;
    g.set_name(name);
    for (const auto& id : ids) g.add_members()->set_user_id(id);
    return g;
  }
  Status AddGroupMember(const std::string&, const std::string&) override { return Status::Ok(); }
  Status RenameGroup(const std::string&, const std::string&) override { return Status::Ok(); }
  Status LeaveGroup(const std::string&) override { return Status::Ok(); }
  Result<std::vector<v1::Label>> Labels() override { return std::vector<v1::Label>(1); }
  Result<v1::Label> CreateLabel(const std::string& name) override {
    v1::Label l;
    l.set_name(name);
    return l;
  }
  Status AssignLabel(const std::string&, const std::string&, bool) override { return Status::Ok(); }

  Result<std::vector<v1::ShareRecord>> MyShares() override { return std::vector<v1::ShareRecord>(1); }
  Result<v1::ShareRecord> AddShare(const std::string& name, const std::string& d, const std::string&) override {
    v1::ShareRecord r;
    r.set_name(name);
    r.set_description(d);
    return r;
  }
  std::string SharePath(const std::string& id) override { return id; }
  Status GrantShare(const std::string&, const std::string&, const std::string&, const std::string& perm) override {
    // The error text carries perm, so the "error" member must be escaped. Even with an empty perm
    // it stays non-empty, as CheckReply requires.
    return Status::Error("bad perm " + perm);
  }
  Status RevokeGrant(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  Result<std::vector<v1::AccessibleShare>> AccessibleShares() override {
    return std::vector<v1::AccessibleShare>(1);
  }

  Status Mount(const std::string& id, const std::string&) override { return Status::Error("mount: " + id); }
  void Unmount(const std::string&) override {}
  Status MountUNC(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  void UnmountUNC(const std::string&) override {}
  // mounted is true only for a non-empty id. reconnecting stays false, so no "state" member
  // appears.
  MountStatus MountInfo(const std::string& id) override { return MountStatus{1, id, !id.empty()}; }
  std::string UNCPath(const std::string& owner, const std::string& name) override {
    // Backslashes in the answer test escaping in the rendered path.
    return "\\\\kelpa\\" + owner + "@" + name;
  }

  Status SendMessage(const std::string&, const std::string&, const std::string& body) override {
    // The body chooses between the error shape and the ok shape of the reply.
    return body.empty() ? Status::Error("empty message") : Status::Ok();
  }
  Status SendImage(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  Status SendFile(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  Result<std::pair<std::string, std::string>> DownloadAttachment(const std::string& id) override {
    // An empty id gives empty data, which is rendered as "data":null; any other id is
    // Base64-encoded.
    return std::make_pair(id, id);
  }
  std::vector<ChatMessage> Conversation(const std::string& key) override {
    ChatMessage m;
    m.ID = key;
    m.Body = key;
    // A negative size checks that signed numbers render.
    m.FileSize = -1;
    return {m, m};
  }
  void ClearConversation(const std::string&) override {}
  void SetOnMessage(std::function<void(const ChatMessage&)>) override {}
};

// A line reaches dispatch only when its "token" equals this exact text; any other token is
// answered with "bad agent token".
constexpr const char* kToken = "00112233445566778899aabbccddeeff0011223344556677";

// Parsing into ordered_json keeps member order. The reply must hold id, then ok, then result or
// error as ok says, and nothing more.
void CheckReply(const std::string& reply, bool subscribe) {
  if (reply.find('\n') != std::string::npos) abort();  // one reply, one line
  auto j = nlohmann::ordered_json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) abort();
  auto it = j.begin();
  if (it == j.end() || it.key() != "id" || !it->is_number_integer()) abort();
  if (++it == j.end() || it.key() != "ok" || !it->is_boolean()) abort();
  bool ok = it->get<bool>();
  if (++it == j.end() || it.key() != (ok ? "result" : "error")) abort();
  // A result may be any JSON value; an error must be a non-empty string.
  if (!ok && (!it->is_string() || it->get<std::string>().empty())) abort();
  if (++it != j.end()) abort();
  // A subscribe line must be answered ok with an empty object as its result.
  if (subscribe && (!ok || j["result"] != nlohmann::ordered_json::object())) abort();
}

// Keys are matched without regard to case: the request with its keys (and
// those of its params) in upper case gets the same reply.
void CheckKeysInAnyCase(Server& server, std::string_view line, const std::string& reply) {
  // Lines that are not JSON objects have no keys to change.
  auto req = nlohmann::json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return;
  nlohmann::json up = fuzz::UpperKeys(req);
  if (up.is_null()) return;
  if (up.contains("PARAMS") && up["PARAMS"].is_object()) {
    up["PARAMS"] = fuzz::UpperKeys(up["PARAMS"]);
    if (up["PARAMS"].is_null()) return;
  }
  bool subscribe = false;
  // The reply must match byte for byte, so the case of the keys may change neither the id nor what
  // the method receives.
  if (server.HandleRequest(up.dump(), &subscribe) != reply) abort();
}

}  // namespace
}  // namespace kelpa::agentipc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelpa::agentipc;
  // Both are built once and shared by every input. The Server constructor starts the writer thread
  // and registers the message callback. Listen is never called, so no pipe is opened.
  static EchoCore core;
  static Server server(&core, kToken);

  FuzzedDataProvider in(data, size);
  // The first input bytes choose the piece size, so a line can be split at any offset between
  // Appends.
  size_t piece = in.ConsumeIntegralInRange<size_t>(1, 300);
  std::string bytes = in.ConsumeRemainingBytesAsString();

  // What the connection must give: the bytes cut at each "\n", and the
  // rest as a last line when it is not empty.
  std::vector<std::string> want;
  size_t at = 0;
  // For example, "a\n\nb" gives "a", "", then "b" as the unterminated rest; "a\n" gives only "a".
  for (size_t nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1) want.push_back(bytes.substr(at, nl - at));
  if (at < bytes.size()) want.push_back(bytes.substr(at));

  LineReader reader;
  std::vector<std::string> got;
  std::string_view line;
  // The pieces are fed as a socket would deliver them, draining whole lines after each Append, as
  // serveReady does.
  for (size_t off = 0; off < bytes.size(); off += piece) {
    reader.Append(bytes.data() + off, std::min(piece, bytes.size() - off));
    while (reader.Next(&line)) got.emplace_back(line);
  }
  // Only a non-empty tail is returned here, matching the rule used to build want.
  if (reader.Rest(&line)) got.emplace_back(line);
  if (got != want) abort();
  // Each byte is searched for a line end at most once, whatever the piece size.
  if (reader.examined() > bytes.size()) abort();  // each byte searched once

  for (std::string_view l : got) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) continue;
    bool subscribe = false;
    // The server is called directly, without a connection, so only the request handling and reply
    // rendering are exercised.
    std::string reply = server.HandleRequest(l, &subscribe);
    CheckReply(reply, subscribe);
    CheckKeysInAnyCase(server, l, reply);
  }
  return 0;
}
