#include "desktop/internal/agentipc/server.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/internal/agentipc/linereader.h"

#include "platform/heap/heap.h"
#include "platform/localpipe/localpipe.h"
#include "platform/logger/logger.h"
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
  std::string out;
  out.reserve(48 + result.size() + error.size());  // and the writer's "\n"
  out += "{\"id\":";
  out += std::to_string(id);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  if (!result.empty()) {
    out += ",\"result\":";
    out += result;
  }
  if (!error.empty()) {
    out += ",\"error\":";
    out += ordered_json(error).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += "}";
  return out;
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
  // Touched only by the worker that holds the connection's event.
  LineReader lines;
  bool subscribed = false;  // an event stream: what the client sends is ignored

  // What the client has yet to take. Lines are added at the end and sent
  // from the front: by the worker that added them while the writer has no
  // part in it, else by the writer. All of it under out_mu, which is taken
  // before a queue's mu and never while holding mu_, conns_mu_ or sw_mu_.
  std::mutex out_mu;
  std::string out;
  size_t out_at = 0;
  bool with_writer = false;  // out waits for room, and the writer sends it
  // More than kMaxQueuedOutput waits: the connection is not read, and no
  // worker holds it, until the writer has sent most of it.
  bool paused = false;
  bool closing = false;  // the client ended its side: dropped once out is sent
  bool ended = false;    // dropped: nothing more is read or sent
  std::shared_ptr<Queue> events;  // an event stream's queue: no deadline
  Clock::time_point deadline;     // with_writer: the client must take more by then

  // Writer only: the copy of the descriptor that waits in sw_ep_ for room.
  int wfd = -1;
  ~ConnState() {
    if (wfd >= 0) close(wfd);
  }

  size_t pending() const { return out.size() - out_at; }
};

namespace {
// Workers kept waiting beyond the busy ones, and how long a further idle
// one stays.
constexpr size_t kSpareWorkers = 2;
constexpr int kIdleWorkerMs = 30000;
constexpr uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// How often the writer looks for connections past their deadline, or
// holding more than their share.
constexpr int kDeadlineTickMs = 250;
// A connection whose client took nothing for this long counts as stalled:
// the first to go when too much output waits in all.
constexpr int kStalledMs = 250;
// A drained output buffer larger than this is given back.
constexpr size_t kKeepOutput = 256 << 10;
// Output of dropped connections worth giving back to the system, and how
// often at most.
constexpr size_t kTrimAfter = 8 << 20;
constexpr int kTrimEveryMs = 1000;

enum class Sent { kAll, kFull, kFailed };

// Sends what out holds without blocking (out_mu held). kFull: the client
// takes no more for now; kFailed: the connection is gone.
Sent SendOut(std::string& out, size_t& out_at, int fd, Clock::time_point& deadline) {
  bool moved = false;
  while (out_at < out.size()) {
    ssize_t n = send(fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_at += static_cast<size_t>(n);
      moved = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (moved) deadline = Clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
      return Sent::kFull;
    }
    return Sent::kFailed;
  }
  if (out.capacity() > kKeepOutput) {
    std::string().swap(out);
  } else {
    out.clear();
  }
  out_at = 0;
  return Sent::kAll;
}
}  // namespace

Server::Server(App* core, std::string token) : core_(core), token_(std::move(token)) {
  // The first failure is kept for Listen to report.
  auto made = [this](int fd) {
    if (fd < 0 && init_errno_ == 0) init_errno_ = errno;
    return fd;
  };
  ep_ = made(epoll_create1(EPOLL_CLOEXEC));
  wake_ = made(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: every worker sees it
  ev.data.ptr = nullptr;
  epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  sw_ep_ = made(epoll_create1(EPOLL_CLOEXEC));
  sw_wake_ = made(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event sw{};
  sw.events = EPOLLIN;
  sw.data.ptr = nullptr;
  epoll_ctl(sw_ep_, EPOLL_CTL_ADD, sw_wake_, &sw);
  sw_thread_ = std::thread([this] { writer(); });
  core_->SetOnMessage([this](const ChatMessage& m) { broadcast(m); });
}

Server::~Server() {
  core_->SetOnMessage(nullptr);
  {
    std::lock_guard<std::mutex> l(pool_mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  {
    std::lock_guard<std::mutex> cl(conns_mu_);
    for (const auto& [raw, cs] : conns_) cs->conn->Shutdown();
  }
  {
    std::unique_lock<std::mutex> l(pool_mu_);
    pool_cv_.wait(l, [&] { return workers_ == 0; });
  }
  {
    std::lock_guard<std::mutex> l(sw_mu_);
    sw_stop_ = true;
  }
  (void)!write(sw_wake_, &one, sizeof one);
  sw_thread_.join();
  sw_conns_.clear();
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.clear();
  }
  conns_.clear();
  close(ep_);
  close(wake_);
  close(sw_ep_);
  close(sw_wake_);
}

size_t Server::OpenConnections() {
  std::lock_guard<std::mutex> cl(conns_mu_);
  return conns_.size();
}

size_t Server::QueuedOutput() {
  std::vector<std::shared_ptr<ConnState>> all;
  {
    std::lock_guard<std::mutex> cl(conns_mu_);
    for (const auto& [raw, cs] : conns_) all.push_back(cs);
  }
  size_t n = 0;
  for (const auto& cs : all) {
    std::lock_guard<std::mutex> l(cs->out_mu);
    n += cs->pending();
  }
  return n;
}

Status Server::Listen(const std::string& pipe_name) {
  // Without all four descriptors no worker or writer could run.
  if (init_errno_ != 0) return Status::Error("pipe server: epoll: " + std::string(std::strerror(init_errno_)));
  auto l = platform::PipeListener::Listen(pipe_name);
  if (!l.ok()) return l.status();
  listener_ = std::move(*l);
  return Status::Ok();
}

Status Server::Serve(const Context& stop, const std::string& pipe_name) {
  Status s = Listen(pipe_name);
  if (!s.ok()) return s;
  return Serve(stop);
}

Status Server::Serve(const Context& stop) {
  if (!listener_) return Status::Error("pipe server: not listening");
  std::shared_ptr<platform::PipeListener> listener = listener_;
  stop.OnDone([listener] { listener->Close(); });
  {
    std::lock_guard<std::mutex> pl(pool_mu_);
    while (workers_ < kSpareWorkers) spawnWorker();
  }
  for (;;) {
    auto c = listener->Accept();
    if (!c.ok()) return c.status();
    auto cs = std::make_shared<ConnState>();
    cs->conn = std::move(*c);
    size_t open;
    {
      std::lock_guard<std::mutex> cl(conns_mu_);
      open = conns_.size();
      if (open < kMaxConnections) conns_[cs.get()] = cs;
    }
    if (open >= kMaxConnections) {
      platform::Log("pipe: refused a connection: " + std::to_string(open) + " connections open");
      (void)cs->conn->WriteAll(Reply(0, false, "", "too many pipe connections (" + std::to_string(open) + " open)") + "\n");
      continue;  // closed as cs goes
    }
    epoll_event ev{};
    ev.events = kConnEvents;
    ev.data.ptr = cs.get();
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, cs->conn->fd(), &ev) != 0) {
      std::lock_guard<std::mutex> cl(conns_mu_);
      conns_.erase(cs.get());
    }
  }
}

void Server::spawnWorker() {
  workers_++;
  idle_++;
  std::thread([this] { workerLoop(); }).detach();
}

void Server::workerLoop() {
  for (;;) {
    epoll_event ev{};
    int n = epoll_wait(ep_, &ev, 1, kIdleWorkerMs);
    {
      std::lock_guard<std::mutex> l(pool_mu_);
      bool failed = n < 0 && errno != EINTR;
      if (stopping_ || failed || (n == 0 && idle_ > kSpareWorkers)) {
        workers_--;
        idle_--;
        pool_cv_.notify_all();
        return;
      }
      if (n <= 0 || ev.data.ptr == nullptr) continue;
      idle_--;
      // Someone must be left to take the next request of another connection.
      if (idle_ == 0 && workers_ < kMaxWorkers) spawnWorker();
    }
    std::shared_ptr<ConnState> cs;
    {
      std::lock_guard<std::mutex> cl(conns_mu_);
      auto it = conns_.find(static_cast<ConnState*>(ev.data.ptr));
      if (it != conns_.end()) cs = it->second;
    }
    if (cs) afterServing(cs, serveReady(cs));
    std::lock_guard<std::mutex> l(pool_mu_);
    idle_++;
  }
}

Server::Read Server::serveReady(const std::shared_ptr<ConnState>& cs) {
  char buf[65536];
  std::string_view line;
  for (;;) {
    // Lines read earlier come first: a connection that paused left them.
    while (!cs->subscribed && cs->lines.Next(&line)) {
      if (!handleLine(cs, line)) return Read::kPaused;
    }
    ssize_t n = recv(cs->conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (!cs->subscribed) cs->lines.Append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kMore;
    // The client closed its end (a last line without "\n" still counts),
    // or the pipe broke.
    if (!cs->subscribed && cs->lines.Rest(&line)) (void)handleLine(cs, line);
    return Read::kEnded;
  }
}

void Server::afterServing(const std::shared_ptr<ConnState>& cs, Read r) {
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(cs->out_mu);
    if (cs->ended) return;
    if (r == Read::kEnded) {
      // What the client asked for before it ended its side still goes out.
      if (cs->pending() > 0) {
        cs->closing = true;
      } else {
        drop = true;
      }
    } else if (r == Read::kPaused && cs->pending() > kMaxQueuedOutput) {
      cs->paused = true;  // the writer reads it again once most is sent
    } else {
      // After a pause, lines already read wait in the reader: room to write
      // wakes a worker for them even when the client sends nothing more.
      epoll_event again{};
      again.events = kConnEvents | (r == Read::kPaused ? uint32_t{EPOLLOUT} : 0u);
      again.data.ptr = cs.get();
      drop = epoll_ctl(ep_, EPOLL_CTL_MOD, cs->conn->fd(), &again) != 0;
    }
  }
  if (drop) dropConn(cs);
}

bool Server::handleLine(const std::shared_ptr<ConnState>& cs, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return true;
  bool subscribe = false;
  std::string reply = HandleRequest(line, &subscribe);
  reply += '\n';
  if (!subscribe) return queueOut(cs, std::move(reply));
  auto q = std::make_shared<Queue>();
  q->cs = cs;
  // Registered before the reply goes out, so a client that has read the
  // reply misses nothing stored after it; events follow the reply.
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.insert(q);
  }
  cs->subscribed = true;
  bool gone;
  {
    std::lock_guard<std::mutex> l(cs->out_mu);
    gone = cs->ended;
    if (!gone) cs->events = q;
  }
  if (gone) {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(q);
    return false;
  }
  (void)queueOut(cs, std::move(reply));
  bool now;
  {
    std::lock_guard<std::mutex> ql(q->mu);
    q->live = true;
    now = !q->items.empty() && !q->scheduled;
    q->scheduled = q->scheduled || now;
  }
  if (now) schedule(q);
  return true;
}

bool Server::queueOut(const std::shared_ptr<ConnState>& cs, std::string line) {
  bool hand = false, failed = false, room;
  {
    std::lock_guard<std::mutex> l(cs->out_mu);
    if (cs->ended) return false;
    if (cs->out_at > 0) {
      cs->out.erase(0, cs->out_at);
      cs->out_at = 0;
    }
    if (cs->out.empty()) {
      cs->out = std::move(line);
    } else {
      cs->out += line;
    }
    if (!cs->with_writer) {
      // Most replies go out here at once; the rest waits for the writer.
      cs->deadline = Clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
      Sent r = SendOut(cs->out, cs->out_at, cs->conn->fd(), cs->deadline);
      failed = r == Sent::kFailed;
      hand = cs->with_writer = r == Sent::kFull;
    }
    room = cs->pending() <= kMaxQueuedOutput;
  }
  if (failed) {
    dropConn(cs);
    return false;
  }
  if (hand) handToWriter(cs);
  return room;
}

void Server::handToWriter(const std::shared_ptr<ConnState>& cs) {
  {
    std::lock_guard<std::mutex> l(sw_mu_);
    sw_ready_conns_.push_back(cs);
  }
  uint64_t one = 1;
  (void)!write(sw_wake_, &one, sizeof one);
}

void Server::dropConn(const std::shared_ptr<ConnState>& cs) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> l(cs->out_mu);
    if (cs->ended) return;
    cs->ended = true;
    q = std::move(cs->events);
    dropped_bytes_ += cs->out.capacity();
    std::string().swap(cs->out);
    cs->out_at = 0;
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, cs->conn->fd(), nullptr);
  {
    std::lock_guard<std::mutex> cl(conns_mu_);
    conns_.erase(cs.get());
  }
  cs->conn->Shutdown();  // a client still there sees the end
  if (q) {
    {
      std::lock_guard<std::mutex> l(mu_);
      subs_.erase(q);
    }
    std::lock_guard<std::mutex> ql(q->mu);
    q->closed = true;
  }
  handToWriter(cs);  // to forget it
}

std::string Server::HandleRequest(std::string_view line, bool* subscribe) {
  *subscribe = false;
  json req = json::parse(line.begin(), line.end(), nullptr, false);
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
  if (method == "SessionState") return sessionState();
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
    // Only then: a mount that is simply there answers as it always has.
    if (m.reconnecting) j["state"] = "reconnecting";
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

void Server::schedule(const std::shared_ptr<Queue>& q) {
  {
    std::lock_guard<std::mutex> l(sw_mu_);
    sw_ready_.push_back(q);
  }
  uint64_t one = 1;
  (void)!write(sw_wake_, &one, sizeof one);
}

void Server::writer() {
  std::vector<std::shared_ptr<ConnState>> work;
  std::vector<std::shared_ptr<Queue>> queues;
  Clock::time_point next_check = Clock::now();
  bool trim_pending = false;
  for (;;) {
    epoll_event evs[64];
    int n = epoll_wait(sw_ep_, evs, 64, sw_deadlines_ || trim_pending ? kDeadlineTickMs : -1);
    if (n < 0 && errno != EINTR) return;
    work.clear();
    queues.clear();
    {
      std::lock_guard<std::mutex> l(sw_mu_);
      if (sw_stop_) return;
      uint64_t v;
      while (read(sw_wake_, &v, sizeof v) > 0) {
      }
      work.swap(sw_ready_conns_);
      queues.swap(sw_ready_);
    }
    for (int i = 0; i < n; i++) {
      // A client that was not reading has room again, or has gone.
      auto it = sw_conns_.find(static_cast<ConnState*>(evs[i].data.ptr));
      if (evs[i].data.ptr && it != sw_conns_.end()) work.push_back(it->second);
    }
    for (const auto& q : queues) {
      if (auto cs = q->cs.lock()) work.push_back(std::move(cs));
    }
    for (const auto& cs : work) flush(cs);
    if (Clock::now() >= next_check) {
      next_check = Clock::now() + std::chrono::milliseconds(kDeadlineTickMs);
      dropLate();
    }
    trimHeap(&trim_pending);
  }
}

// Replies that clients never took can leave hundreds of megabytes free in
// the heap, which the agent's malloc settings keep for its file calls; once
// such clients are gone, that memory goes back to the system.
void Server::trimHeap(bool* pending) {
  static thread_local Clock::time_point last;
  if (dropped_bytes_.load() < kTrimAfter) return;
  Clock::time_point now = Clock::now();
  if (now - last < std::chrono::milliseconds(kTrimEveryMs)) {
    *pending = true;
    return;
  }
  last = now;
  *pending = false;
  dropped_bytes_ = 0;
  platform::heap::Trim();
}

void Server::flush(const std::shared_ptr<ConnState>& cs) {
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(cs->out_mu);
    if (cs->ended) {
      if (cs->wfd >= 0) epoll_ctl(sw_ep_, EPOLL_CTL_DEL, cs->wfd, nullptr);
      sw_conns_.erase(cs.get());
      return;
    }
    for (;;) {
      Sent r = SendOut(cs->out, cs->out_at, cs->conn->fd(), cs->deadline);
      if (r == Sent::kFailed) {
        drop = true;
        break;
      }
      if (cs->paused && cs->pending() <= kMaxQueuedOutput / 2) {
        // Read it again; lines already read wait in its reader, and room to
        // write wakes a worker for them.
        cs->paused = false;
        epoll_event ev{};
        ev.events = kConnEvents | EPOLLOUT;
        ev.data.ptr = cs.get();
        if (epoll_ctl(ep_, EPOLL_CTL_MOD, cs->conn->fd(), &ev) != 0) {
          drop = true;
          break;
        }
      }
      if (r == Sent::kFull) {
        // The client is not reading: wait for room. An event stream's queue
        // meanwhile fills and drops what does not fit.
        cs->with_writer = true;
        sw_deadlines_ = sw_deadlines_ || !cs->events;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLONESHOT;
        ev.data.ptr = cs.get();
        if (cs->wfd < 0) {
          cs->wfd = dup(cs->conn->fd());
          drop = cs->wfd < 0 || epoll_ctl(sw_ep_, EPOLL_CTL_ADD, cs->wfd, &ev) != 0;
          if (!drop) sw_conns_[cs.get()] = cs;
        } else {
          drop = epoll_ctl(sw_ep_, EPOLL_CTL_MOD, cs->wfd, &ev) != 0;
        }
        break;
      }
      if (cs->closing) {
        drop = true;
        break;
      }
      if (!cs->events || !nextEvent(*cs)) {
        cs->with_writer = false;
        break;
      }
    }
  }
  if (drop) dropConn(cs);
}

bool Server::nextEvent(ConnState& cs) {
  ChatMessage m;
  {
    Queue& q = *cs.events;
    std::lock_guard<std::mutex> ql(q.mu);
    if (q.closed || !q.live) return false;
    if (q.items.empty()) {
      q.scheduled = false;
      return false;
    }
    m = std::move(q.items.front());
    q.items.pop_front();
  }
  cs.out = "{\"data\":" + ChatDTO(m) + ",\"event\":\"message\"}\n";
  cs.out_at = 0;
  return true;
}

void Server::dropLate() {
  struct Held {
    std::shared_ptr<ConnState> cs;
    size_t pending;
    Clock::time_point deadline;
  };
  std::vector<Held> late, stalled;
  size_t total = 0;
  Clock::time_point now = Clock::now();
  const auto deadline = std::chrono::milliseconds(kWriteDeadlineMs);
  sw_deadlines_ = false;
  for (const auto& [raw, cs] : sw_conns_) {
    std::lock_guard<std::mutex> l(cs->out_mu);
    if (cs->ended || !cs->with_writer || cs->events) continue;
    total += cs->pending();
    if (now >= cs->deadline) {
      late.push_back({cs, cs->pending(), cs->deadline});
      continue;
    }
    sw_deadlines_ = true;
    if (now - (cs->deadline - deadline) >= std::chrono::milliseconds(kStalledMs))
      stalled.push_back({cs, cs->pending(), cs->deadline});
  }
  for (const auto& h : late) {
    platform::Log("pipe: closed a connection whose client took none of its replies for " +
                  std::to_string(kWriteDeadlineMs / 1000) + " s (" + std::to_string(h.pending) + " bytes waiting)");
    dropConn(h.cs);
    total -= h.pending;
  }
  if (total <= kMaxQueuedTotal) return;
  // Too much waits altogether: the clients that went longest without
  // taking anything go first; one that is reading keeps its connection.
  std::sort(stalled.begin(), stalled.end(), [](const Held& a, const Held& b) { return a.deadline < b.deadline; });
  size_t dropped = 0, freed = 0;
  for (const auto& h : stalled) {
    if (total <= kMaxQueuedTotal) break;
    dropConn(h.cs);
    total -= h.pending;
    freed += h.pending;
    dropped++;
  }
  if (dropped > 0)
    platform::Log("pipe: closed " + std::to_string(dropped) + " connections whose clients were not taking their replies (" +
                  std::to_string(freed >> 20) + " MiB waiting; at most " + std::to_string(kMaxQueuedTotal >> 20) +
                  " MiB may wait in all)");
}

// Asked for often, and most of its answer is the avatar, which seldom
// changes: its Base64 text is kept and spliced in.
std::string Server::sessionState() {
  App& a = *core_;
  std::optional<std::string> avatar = a.MyAvatar();
  std::string out = "{\"avatar\":";
  if (!avatar) {
    out += "null";
  } else {
    std::lock_guard<std::mutex> l(avatar_mu_);
    if (avatar_text_.empty() || *avatar != avatar_raw_) {
      avatar_text_ = Base64Encode(*avatar);
      avatar_raw_ = std::move(*avatar);
    }
    out += '"';
    out += avatar_text_;
    out += '"';
  }
  out += ",\"logged_in\":";
  out += a.LoggedIn() ? "true" : "false";
  out += ",\"user_id\":" + ordered_json(a.UserID()).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
  return out;
}

void Server::broadcast(const ChatMessage& m) {
  std::vector<std::shared_ptr<Queue>> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& q : subs_) {
      std::lock_guard<std::mutex> ql(q->mu);
      if (q->closed || q->items.size() >= kSubscriberQueue) continue;
      q->items.push_back(m);
      if (q->live && !q->scheduled) {
        q->scheduled = true;
        wake.push_back(q);
      }
    }
  }
  if (wake.empty()) return;
  {
    std::lock_guard<std::mutex> l(sw_mu_);
    sw_ready_.insert(sw_ready_.end(), wake.begin(), wake.end());
  }
  uint64_t one = 1;
  (void)!write(sw_wake_, &one, sizeof one);
}

}  // namespace kelpa::agentipc
