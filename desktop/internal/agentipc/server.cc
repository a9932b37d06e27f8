#include "desktop/internal/agentipc/server.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/localpipe/localpipe.h"
#include "shared/base/base64.h"
#include "shared/base/jsonkeys.h"
#include "shared/pb/pbjson.h"

namespace kelpa::agentipc {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Members of "params": absent or wrongly typed members read as empty.
class Params {
 public:
  explicit Params(const json* j) : j_(j && j->is_object() ? j : nullptr) {}
  std::string Str(const char* key) const {
    const json* v = j_ ? FindKey(*j_, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  bool Bool(const char* key) const {
    const json* v = j_ ? FindKey(*j_, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
  }
  std::vector<std::string> StrList(const char* key) const {
    std::vector<std::string> out;
    const json* v = j_ ? FindKey(*j_, key) : nullptr;
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
  }

 private:
  const json* j_;
};

template <typename T>
Result<std::string> Record(const Result<T>& r) {
  if (!r.ok()) return r.status();
  return pb::ToJson(*r);
}

// Wraps a list in its response record ({"friends": [...]}) and renders it.
template <typename Resp, typename T>
Result<std::string> ListRecord(const Result<std::vector<T>>& r,
                               google::protobuf::RepeatedPtrField<T>* (Resp::*field)()) {
  if (!r.ok()) return r.status();
  Resp resp;
  for (const auto& item : *r) *(resp.*field)()->Add() = item;
  return pb::ToJson(resp);
}

Result<std::string> Empty(const Status& s) {
  if (!s.ok()) return s;
  return std::string("{}");
}

std::string Reply(int64_t id, bool ok, const std::string& result, const std::string& error) {
  ordered_json j;
  j["id"] = id;
  j["ok"] = ok;
  std::string out = j.dump();
  out.pop_back();  // splice the raw result in, keeping the key order
  if (!result.empty()) out += ",\"result\":" + result;
  if (!error.empty()) out += ",\"error\":" + ordered_json(error).dump(-1, ' ', false, json::error_handler_t::replace);
  out += "}";
  return out;
}

ordered_json BytesOrNull(const std::optional<std::string>& b) {
  if (!b) return nullptr;
  return Base64Encode(*b);
}

}  // namespace

std::string ChatDTO(const ChatMessage& m) {
  ordered_json j;
  j["id"] = m.ID;
  j["sender_id"] = m.SenderID;
  j["target_type"] = m.TargetType;
  j["target_id"] = m.TargetID;
  j["body"] = m.Body;
  j["type"] = m.Type;
  j["attachment_id"] = m.AttachmentID;
  j["file_name"] = m.FileName;
  j["file_size"] = m.FileSize;
  j["created_unix"] = m.CreatedUnix;
  j["seq"] = m.Seq;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct Server::ConnState {
  std::shared_ptr<platform::PipeConn> conn;
  std::mutex write_mu;
  void Write(const std::string& line, bool* failed = nullptr) {
    std::lock_guard<std::mutex> l(write_mu);
    Status s = conn->WriteAll(line + "\n");
    if (failed) *failed = !s.ok();
  }
};

Server::Server(App* core, std::string token) : core_(core), token_(std::move(token)) {
  core_->SetOnMessage([this](const ChatMessage& m) { broadcast(m); });
}

Server::~Server() {
  core_->SetOnMessage(nullptr);
  std::unique_lock<std::mutex> l(conns_mu_);
  for (const auto& c : conns_) c->Shutdown();
  conns_cv_.wait(l, [&] { return conns_.empty(); });
}

Status Server::Serve(const Context& stop, const std::string& pipe_name) {
  auto l = platform::PipeListener::Listen(pipe_name);
  if (!l.ok()) return l.status();
  std::shared_ptr<platform::PipeListener> listener = std::move(*l);
  stop.OnDone([listener] { listener->Close(); });
  for (;;) {
    auto c = listener->Accept();
    if (!c.ok()) return c.status();
    std::shared_ptr<platform::PipeConn> conn = std::move(*c);
    {
      std::lock_guard<std::mutex> cl(conns_mu_);
      conns_.insert(conn);
    }
    std::thread([this, conn] {
      handleConn(conn);
      std::lock_guard<std::mutex> cl(conns_mu_);
      conns_.erase(conn);
      conns_cv_.notify_all();
    }).detach();
  }
}

void Server::handleConn(std::shared_ptr<platform::PipeConn> conn) {
  auto cs = std::make_shared<ConnState>();
  cs->conn = conn;
  std::string pending;
  char buf[4096];
  bool eof = false;
  while (!eof) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok()) {
      eof = true;  // a last line without "\n" is still handled below
    } else {
      pending.append(buf, *n);
    }
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl == std::string::npos && !(eof && !pending.empty())) break;
      std::string line = nl == std::string::npos ? pending : pending.substr(0, nl);
      pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) continue;
      bool subscribe = false;
      std::string reply = HandleRequest(line, &subscribe);
      if (subscribe) {
        streamMessages(cs, reply);
        return;
      }
      cs->Write(reply);
    }
  }
}

std::string Server::HandleRequest(const std::string& line, bool* subscribe) {
  *subscribe = false;
  json req = json::parse(line, nullptr, false);
  if (req.is_discarded()) return Reply(0, false, "", "bad request: invalid JSON");
  if (!req.is_object()) return Reply(0, false, "", "bad request: cannot unmarshal " + std::string(req.type_name()) + " into request");

  int64_t id = 0;
  std::string method, token;
  if (const json* v = FindKey(req, "id"); v && !v->is_null()) {
    if (!v->is_number_integer()) return Reply(0, false, "", "bad request: cannot unmarshal " + std::string(v->is_number() ? "number" : v->type_name()) + " into field id of type int64");
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Reply(0, false, "", "bad request: number out of range for field id of type int64");
    id = v->get<int64_t>();
  }
  for (auto [key, out] : {std::pair<const char*, std::string*>{"method", &method}, {"token", &token}}) {
    if (const json* v = FindKey(req, key); v && !v->is_null()) {
      if (!v->is_string()) return Reply(0, false, "", std::string("bad request: cannot unmarshal ") + v->type_name() + " into field " + key + " of type string");
      *out = v->get<std::string>();
    }
  }
  if (token != token_) return Reply(id, false, "", "bad agent token");
  if (method == "SubscribeMessages") {
    *subscribe = true;
    return Reply(id, true, "{}", "");
  }
  const json* params = FindKey(req, "params");
  auto r = dispatch(method, params);
  if (!r.ok()) return Reply(id, false, "", r.status().message());
  return Reply(id, true, *r, "");
}

Result<std::string> Server::dispatch(const std::string& method, const void* raw) {
  Params p(static_cast<const json*>(raw));
  App& a = *core_;
  using namespace v1;
  if (method == "Login") return Empty(a.Login(p.Str("username"), p.Str("password")));
  if (method == "Register")
    return Empty(a.Register(p.Str("username"), p.Str("password"), p.Str("display_name"), p.Str("phone"), p.Str("code")));
  if (method == "SendSmsCode") return Empty(a.SendSmsCode(p.Str("phone"), p.Str("purpose")));
  if (method == "ResetPassword") return Empty(a.ResetPassword(p.Str("phone"), p.Str("code"), p.Str("new_password")));
  if (method == "Logout") return Empty(a.Logout());
  if (method == "Start") return Empty(a.Start());
  if (method == "SessionState") {
    ordered_json j;
    j["avatar"] = BytesOrNull(a.MyAvatar());
    j["logged_in"] = a.LoggedIn();
    j["user_id"] = a.UserID();
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "GetMyProfile") return Record(a.GetMyProfile());
  if (method == "UpdateProfile") return Empty(a.UpdateProfile(p.Str("display_name"), p.Str("description")));
  if (method == "SetAvatar") {
    // Undecodable Base64 leaves the field empty, like any mistyped member.
    auto bytes = Base64Decode(p.Str("avatar"));
    return Empty(a.SetAvatar(bytes.ok() ? *bytes : std::string()));
  }
  if (method == "ListFriends") return ListRecord(a.Friends(), &ListFriendsResponse::mutable_friends);
  if (method == "SearchUsers") return ListRecord(a.SearchUsers(p.Str("query")), &SearchUserResponse::mutable_users);
  if (method == "SendFriendRequest") return Empty(a.SendFriendRequest(p.Str("target_user_id"), p.Str("message")));
  if (method == "ListFriendRequests")
    return ListRecord(a.FriendRequests(), &ListFriendRequestsResponse::mutable_requests);
  if (method == "RespondFriendRequest")
    return Empty(a.RespondFriendRequest(p.Str("requester_user_id"), p.Bool("accept")));
  if (method == "ListGroups") return ListRecord(a.Groups(), &ListGroupsResponse::mutable_groups);
  if (method == "CreateGroup") return Record(a.CreateGroup(p.Str("name"), p.StrList("initial_member_ids")));
  if (method == "AddGroupMember") return Empty(a.AddGroupMember(p.Str("group_id"), p.Str("user_id")));
  if (method == "RenameGroup") return Empty(a.RenameGroup(p.Str("group_id"), p.Str("name")));
  if (method == "LeaveGroup") return Empty(a.LeaveGroup(p.Str("group_id")));
  if (method == "ListLabels") return ListRecord(a.Labels(), &ListLabelsResponse::mutable_labels);
  if (method == "CreateLabel") return Record(a.CreateLabel(p.Str("name")));
  if (method == "AssignLabel")
    return Empty(a.AssignLabel(p.Str("label_id"), p.Str("friend_user_id"), p.Bool("remove")));
  if (method == "ListMyShares") return ListRecord(a.MyShares(), &ListSharesRecordResponse::mutable_shares);
  if (method == "AddShare") return Record(a.AddShare(p.Str("name"), p.Str("description"), p.Str("local_path")));
  if (method == "SharePath") {
    ordered_json j;
    j["path"] = a.SharePath(p.Str("share_id"));
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "GrantShare")
    return Empty(a.GrantShare(p.Str("share_id"), p.Str("grantee_type"), p.Str("grantee_id"), p.Str("perm")));
  if (method == "RevokeGrant") return Empty(a.RevokeGrant(p.Str("share_id"), p.Str("grantee_type"), p.Str("grantee_id")));
  if (method == "ListAccessibleShares")
    return ListRecord(a.AccessibleShares(), &ListAccessibleSharesResponse::mutable_shares);
  if (method == "Mount") return Empty(a.Mount(p.Str("share_id"), p.Str("mountpoint")));
  if (method == "Unmount") {
    a.Unmount(p.Str("share_id"));
    return std::string("{}");
  }
  if (method == "MountUNC") return Empty(a.MountUNC(p.Str("share_id"), p.Str("username"), p.Str("name")));
  if (method == "UnmountUNC") {
    a.UnmountUNC(p.Str("share_id"));
    return std::string("{}");
  }
  if (method == "MountInfo") {
    MountStatus m = a.MountInfo(p.Str("share_id"));
    ordered_json j;
    j["kind"] = m.kind;
    j["mounted"] = m.mounted;
    j["point"] = m.point;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "UNCPath") {
    ordered_json j;
    j["path"] = a.UNCPath(p.Str("username"), p.Str("name"));
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "SendMessage") return Empty(a.SendMessage(p.Str("target_type"), p.Str("target_id"), p.Str("body")));
  if (method == "SendImage") return Empty(a.SendImage(p.Str("target_type"), p.Str("target_id"), p.Str("path")));
  if (method == "SendFile") return Empty(a.SendFile(p.Str("target_type"), p.Str("target_id"), p.Str("path")));
  if (method == "DownloadAttachment") {
    auto r = a.DownloadAttachment(p.Str("attachment_id"));
    if (!r.ok()) return r.status();
    ordered_json j;
    j["data"] = r->first.empty() ? ordered_json(nullptr) : ordered_json(Base64Encode(r->first));
    j["file_name"] = r->second;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (method == "GetConversation") {
    std::string out = "{\"messages\":[";
    bool first = true;
    for (const auto& m : a.Conversation(p.Str("key"))) {
      if (!first) out += ",";
      first = false;
      out += ChatDTO(m);
    }
    return out + "]}";
  }
  if (method == "ClearConversation") {
    a.ClearConversation(p.Str("key"));
    return std::string("{}");
  }
  return Status::Error("unknown method: " + method);
}

void Server::streamMessages(const std::shared_ptr<ConnState>& cs, const std::string& reply) {
  auto q = std::make_shared<Queue>();
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.insert(q);
  }
  // Registered before the reply goes out, so a client that has read the
  // reply misses nothing stored after it.
  cs->Write(reply);
  // Drain what the client sends; its end (or a broken pipe) ends the stream.
  std::thread drain([cs, q] {
    char buf[4096];
    while (cs->conn->Read(buf, sizeof buf).ok()) {
    }
    std::lock_guard<std::mutex> l(q->mu);
    q->closed = true;
    q->cv.notify_all();
  });
  for (;;) {
    ChatMessage m;
    {
      std::unique_lock<std::mutex> l(q->mu);
      q->cv.wait(l, [&] { return q->closed || !q->items.empty(); });
      if (q->closed) break;
      m = std::move(q->items.front());
      q->items.pop_front();
    }
    std::string line = "{\"data\":" + ChatDTO(m) + ",\"event\":\"message\"}";
    bool failed = false;
    cs->Write(line, &failed);
    if (failed) break;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(q);
  }
  cs->conn->Shutdown();  // ends the drain reader if the writer failed first
  drain.join();
}

void Server::broadcast(const ChatMessage& m) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& q : subs_) {
    std::lock_guard<std::mutex> ql(q->mu);
    if (q->closed || q->items.size() >= kSubscriberQueue) continue;
    q->items.push_back(m);
    q->cv.notify_one();
  }
}

}  // namespace kelpa::agentipc
