#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/internal/localfs/localfs.h"
#include "desktop/internal/localfs/attrs_linux.h"
#include "desktop/internal/localfs/open_linux.h"
#include "shared/bridge/bridge.h"
#include "shared/pb/fs_errno.h"
#include "platform/logger/logger.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::localfs {

namespace {

// Who makes a call: the connection it came over and the device key on it.
// Calls that come without a bridged connection (plain gRPC in tests, direct
// calls) are told apart by gRPC's peer text and count as one keyless device.
struct Caller {
  uint64_t conn = 0;   // tlsutil::PeerConn id; 0 without a bridged connection
  std::string peer;    // gRPC's peer text when conn is 0
  std::string device;  // the caller's device key
  bool ended = false;  // its bridged connection has ended
};

Caller callerOf(grpc::ServerContext* ctx) {
  if (!ctx) return {};
  tlsutil::PeerConn pc = tlsutil::PeerConnFromContext(*ctx);
  if (pc.id != 0) return {pc.id, "", pc.pub.value_or(""), false};
  return {0, ctx->peer(), "", pc.ended};
}

}  // namespace

struct handle {
  handle(int f, std::string shareID, bool write, std::string path, const Caller& owner, std::string account)
      : f(f), shareID(std::move(shareID)), write(write), path(std::move(path)), conn(owner.conn), peer(owner.peer),
        device(owner.device), account(std::move(account)) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  // Closed when the last call using it lets go, so a concurrent Close never
  // leaves a read or write on a reused descriptor.
  ~handle() { ::close(f); }

  const int f;
  const std::string shareID;
  const bool write;
  const std::string path;  // below the share's folder, for error texts
  // The connection that opened it; no other may use it.
  const uint64_t conn;
  const std::string peer;
  const std::string device;
  const std::string account;  // "" when not known
  SyncedFile sync{f};
  CallGate::Pass slot;  // its place among the handles open; let go with it

  bool ownedBy(const Caller& c) const { return c.conn == conn && c.peer == peer; }
};

struct Server::resolved {
  std::string full;  // full local path; never shown to the peer
  std::string root;  // the share's folder, cleaned
  std::string rel;   // full below root ("." for root itself); what error texts name
  Share share;
};

namespace {

using grpc::StatusCode;

grpc::Status fail(StatusCode code, const std::string& msg) { return grpc::Status(code, msg); }

// The same, carrying the error number a local program would have had.
grpc::Status failErrno(StatusCode code, const std::string& msg, int err) {
  return grpc::Status(code, msg, v1::OwnerErrorDetails(code, err));
}

// Lexical cleaning in "/" form: one separator between elements, no "."
// elements, ".." removes the element before it and is dropped at the root.
std::string cleanPath(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  if (slash == std::string::npos || s.size() == 1) return s;
  return s.substr(slash + 1);
}

// The code is what older mounts turn into an error number; newer ones take
// the number itself.
grpc::Status osError(int err, const std::string& what) {
  if (err == kEscapes) return fail(StatusCode::PERMISSION_DENIED, errorText(err));
  std::string msg = what + ": " + errorText(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return failErrno(StatusCode::NOT_FOUND, msg, err);
    case EACCES:
    case EPERM:
      return failErrno(StatusCode::PERMISSION_DENIED, msg, err);
    case EEXIST:
    case ENOTEMPTY:
      return failErrno(StatusCode::ALREADY_EXISTS, msg, err);
    default:
      return failErrno(StatusCode::INTERNAL, msg, err);
  }
}

// Names that are not UTF-8 cannot travel in a listing; the owner learns
// which folder holds them, at most once a minute so a friend who lists it
// again and again does not fill the log.
// Whether a minute has passed since the last time it said so for last.
bool minuteSince(std::atomic<int64_t>& last) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t was = last.load();
  if (was != 0 && now - was < 60) return false;
  return last.compare_exchange_strong(was, now);
}

void noteSkipped(const std::string& rel, size_t n) {
  static std::atomic<int64_t> last{0};
  if (!minuteSince(last)) return;
  platform::Log("readdir " + rel + ": left out " + std::to_string(n) +
                (n == 1 ? " name that is not UTF-8" : " names that are not UTF-8"));
}

void fillTable(std::map<std::string, Share>* table, const std::vector<Share>& shares) {
  table->clear();
  for (const Share& s : shares) (*table)[s.ID] = s;
}

// The permission bits a Create or Mkdir asks for (set-id and sticky bits
// left out); a mode not given (0) gives fallback.
mode_t askedMode(uint32_t mode, mode_t fallback) { return mode != 0 ? (mode & 0777) : fallback; }

// One time of a UtimensRequest as utimensat takes it; false when it is not
// one (how beyond 2, nanoseconds beyond a second).
bool timeAsked(uint32_t how, int64_t sec, uint32_t nsec, struct timespec* out) {
  switch (how) {
    case 0: *out = {0, UTIME_OMIT}; return true;
    case 2: *out = {0, UTIME_NOW}; return true;
    case 1:
      if (nsec >= 1000000000u) return false;
      *out = {static_cast<time_t>(sec), static_cast<long>(nsec)};
      return true;
    default: return false;
  }
}

constexpr int32_t kDefaultRead = 1 << 20;
constexpr int32_t kMaxRead = 8 << 20;

}  // namespace

Server::Server(const std::vector<Share>& shares, PermFunc perm) : perm(std::move(perm)) {
  fillTable(&this->shares, shares);
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(const std::vector<Share>& shares, PermFunc perm) {
  return std::make_unique<Server>(shares, std::move(perm));
}

void Server::SetShares(const std::vector<Share>& list) {
  std::map<std::string, Share> table;
  fillTable(&table, list);
  std::lock_guard<std::mutex> lock(mu);
  shares.swap(table);
}

std::optional<Share> Server::share(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = shares.find(id);
  if (it == shares.end()) return std::nullopt;
  return it->second;
}

grpc::Status Server::require(grpc::ServerContext* ctx, const std::string& share_id, bool write, bool gated) {
  if (!share(share_id)) return fail(StatusCode::NOT_FOUND, "unknown share");
  acl::Perm p = perm(ctx, share_id);
  // Internal, as other temporary local failures are: the caller sees an I/O
  // error, not a lost grant.
  if (p == acl::PermUnchecked) return fail(StatusCode::INTERNAL, "access cannot be checked now: central server unreachable");
  if (p == acl::PermBusy) return fail(StatusCode::INTERNAL, "access cannot be checked now: too many checks; try again later");
  if (!acl::CanWrite(p)) writeLost(ctx, share_id);
  if (write) {
    if (!acl::CanWrite(p)) return fail(StatusCode::PERMISSION_DENIED, "read-only access");
  } else if (!acl::CanRead(p)) {
    return fail(StatusCode::PERMISSION_DENIED, "no access");
  }
  uint64_t conn = ctx ? tlsutil::PeerConnFromContext(*ctx).id : 0;
  if (conn != 0 && onProven) onProven(conn);
  return gated ? hold(ctx, calls, 1, "too many calls at once") : grpc::Status::OK;
}

grpc::Status Server::hold(grpc::ServerContext* ctx, CallGate& gate, size_t amount, const char* what) {
  if (!ctx) return grpc::Status::OK;
  // Only a bridged call tells when its reply is gone; others are not held.
  Caller caller = callerOf(ctx);
  if (caller.conn == 0) return grpc::Status::OK;
  CallGate::Pass pass = gate.admit(caller.device, accountFor(ctx), amount);
  if (!pass) return fail(StatusCode::RESOURCE_EXHAUSTED, std::string(what) + "; try again later");
  bridge::AfterCall(ctx, [pass] {});
  return grpc::Status::OK;
}

std::string Server::accountFor(grpc::ServerContext* ctx) { return accountOf && ctx ? accountOf(ctx) : ""; }

void Server::SetLimits(const Limits& l) {
  {
    std::lock_guard<std::mutex> lock(mu);
    handleLimits = l.handles;
    syncRate = l.fsyncs;
  }
  handleSlots.SetLimits(l.handles);
  calls.SetLimits(l.calls);
  replyBytes.SetLimits(l.reply_bytes);
}

grpc::Status Server::resolve(const std::string& share_id, const std::string& path, resolved* out) {
  std::optional<Share> s = share(share_id);
  if (!s) return fail(StatusCode::NOT_FOUND, "unknown share");
  if (path.size() > kMaxPath)
    return failErrno(StatusCode::INVALID_ARGUMENT, "path too long (at most " + std::to_string(kMaxPath) + " bytes)",
                     ENAMETOOLONG);
  // No file has such a name, as the kernel would say; cleaning must not
  // make it name one ("x\0/.." is the share's folder).
  if (path.find('\0') != std::string::npos) return osError(EINVAL, "path");
  // A backslash is a character of a name like any other.
  std::string inside = cleanPath("/" + path);
  std::string full = cleanPath(s->LocalPath + "/" + inside);
  std::string root = cleanPath(s->LocalPath);
  std::string rel;
  if (full == root) {
    rel = ".";
  } else if (root.back() == '/' && full.compare(0, root.size(), root) == 0) {
    rel = full.substr(root.size());
  } else if (full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/') {
    rel = full.substr(root.size() + 1);
  } else {
    return fail(StatusCode::PERMISSION_DENIED, "path escapes share root");
  }
  *out = resolved{std::move(full), std::move(root), std::move(rel), std::move(*s)};
  return grpc::Status::OK;
}

grpc::Status Server::requirePath(grpc::ServerContext* ctx, const std::string& share_id, const std::string& path,
                                 bool write, resolved* out) {
  grpc::Status st = require(ctx, share_id, write);
  return st.ok() ? resolve(share_id, path, out) : st;
}

grpc::Status Server::room(grpc::ServerContext* ctx, CallGate::Pass* slot) {
  CallGate::Refused why = CallGate::Refused::kNone;
  *slot = handleSlots.admit(callerOf(ctx).device, accountFor(ctx), 1, &why);
  if (*slot) return grpc::Status::OK;
  const CallGate::Limits l = handleSlots.limits();
  switch (why) {
    case CallGate::Refused::kDevice:
      return fail(StatusCode::RESOURCE_EXHAUSTED,
                  "too many open handles (at most " + std::to_string(l.per_device) + " per device)");
    case CallGate::Refused::kAccount:
      return fail(StatusCode::RESOURCE_EXHAUSTED,
                  "too many open handles (at most " + std::to_string(l.per_account) + " per friend)");
    default:
      return fail(StatusCode::RESOURCE_EXHAUSTED,
                  "too many open handles on this computer (at most " + std::to_string(l.total) + ")");
  }
}

grpc::Status Server::newHandle(grpc::ServerContext* ctx, int fd, const resolved& r, bool write, CallGate::Pass slot,
                               uint64_t* number) {
  Caller caller = callerOf(ctx);
  // Owns fd from here on; each failure below closes it once mu is let go.
  auto h = std::make_shared<localfs::handle>(fd, r.share.ID, write, r.rel, caller, accountFor(ctx));
  h->slot = std::move(slot);
  if (caller.ended) return fail(StatusCode::UNAVAILABLE, "connection closed");
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = ++nextH;
    handles[n] = h;
  }
  // The connection may have ended while the file was being opened, after
  // ConnectionEnded had swept its handles: then nobody else will.
  if (caller.conn != 0 && tlsutil::PeerConnFromContext(*ctx).id != caller.conn) {
    std::shared_ptr<localfs::handle> dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = handles.find(n);
      if (it != handles.end()) dropped = takeLocked(it);
    }
    return fail(StatusCode::UNAVAILABLE, "connection closed");
  }
  *number = n;
  return grpc::Status::OK;
}

std::shared_ptr<localfs::handle> Server::takeLocked(std::map<uint64_t, std::shared_ptr<localfs::handle>>::iterator it) {
  std::shared_ptr<localfs::handle> h = std::move(it->second);
  handles.erase(it);
  return h;
}

grpc::Status Server::handle(grpc::ServerContext* ctx, uint64_t number, std::shared_ptr<localfs::handle>* out) {
  Caller caller = callerOf(ctx);
  std::lock_guard<std::mutex> lock(mu);
  auto it = handles.find(number);
  if (it == handles.end() || !it->second->ownedBy(caller)) return fail(StatusCode::NOT_FOUND, "invalid handle");
  *out = it->second;
  return grpc::Status::OK;
}

void Server::ConnectionEnded(uint64_t conn) {
  {
    std::vector<std::shared_ptr<localfs::handle>> closing;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = handles.begin(); it != handles.end();) {
      auto next = std::next(it);
      if (it->second->conn == conn) closing.push_back(takeLocked(it));
      it = next;
    }
  }
  removeHidden(hiddenFiles.TakeConn(conn), "left by a connection that ended");
}

bool Server::removeIfStill(const std::string& share_id, const std::string& rel, uint64_t dev, uint64_t ino) {
  // Found as any call's path is: the share as it is now, walked beneath
  // its folder.
  resolved r;
  return resolve(share_id, rel, &r).ok() && removeIfSame(r.root, r.rel, dev, ino) == 0;
}

grpc::Status Server::ListShares(grpc::ServerContext* ctx, const v1::ListSharesRequest*,
                                v1::ListSharesResponse* resp) {
  std::vector<Share> list;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, s] : shares) list.push_back(s);
  }
  uint64_t conn = ctx ? tlsutil::PeerConnFromContext(*ctx).id : 0;
  for (const Share& s : list) {
    acl::Perm p = perm(ctx, s.ID);
    if (p == acl::PermNone) continue;
    if (conn != 0 && onProven && acl::CanRead(p)) onProven(conn);  // a friend's first call on a new path
    v1::ShareInfo* info = resp->add_shares();
    info->set_share_id(s.ID);
    info->set_name(s.Name);
    info->set_perm(acl::String(p));
  }
  return grpc::Status::OK;
}

grpc::Status Server::Stat(grpc::ServerContext* ctx, const v1::StatRequest* req, v1::StatResponse* resp) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), false, &r); !st.ok()) return st;
  struct stat info;
  if (int err = statPath(r.root, r.rel, &info); err < 0) return osError(-err, "stat " + r.rel);
  *resp->mutable_info() = fileInfo(baseName(r.full), info);
  return grpc::Status::OK;
}

grpc::Status Server::Readdir(grpc::ServerContext* ctx, const v1::ReaddirRequest* req, v1::ReaddirResponse* resp) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), false, &r); !st.ok()) return st;
  Fd dir(openDir(r.root, r.rel));
  if (dir.get() < 0) return osError(-dir.get(), "open " + r.rel);
  std::vector<DirEntry> entries;
  size_t skipped = 0;
  if (int err = listDir(r.root, r.rel, dir.get(), &entries, &skipped); err < 0)
    return osError(-err, "readdir " + r.rel);
  if (skipped > 0) noteSkipped(r.rel, skipped);
  for (const DirEntry& e : entries) *resp->add_entries() = fileInfo(e.name, e.st);
  if (grpc::Status st = hold(ctx, replyBytes, resp->ByteSizeLong(), "too many replies on their way"); !st.ok()) {
    resp->Clear();
    return st;
  }
  return grpc::Status::OK;
}

grpc::Status Server::openHandle(grpc::ServerContext* ctx, const resolved& r, int fd, bool write,
                                CallGate::Pass slot, v1::OpenResponse* resp) {
  if (fd < 0) return osError(-fd, "open " + r.rel);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return osError(err, "stat " + r.rel);
  }
  uint64_t number = 0;
  if (grpc::Status st = newHandle(ctx, fd, r, write, std::move(slot), &number); !st.ok()) return st;
  resp->set_handle(number);
  *resp->mutable_info() = fileInfo(baseName(r.full), info);
  return grpc::Status::OK;
}

grpc::Status Server::Open(grpc::ServerContext* ctx, const v1::OpenRequest* req, v1::OpenResponse* resp) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), req->write(), &r); !st.ok()) return st;
  CallGate::Pass slot;
  if (grpc::Status st = room(ctx, &slot); !st.ok()) return st;
  OpenUse use = !req->write() ? OpenUse::kRead : req->append() ? OpenUse::kAppend : OpenUse::kReadWrite;
  return openHandle(ctx, r, openFile(r.root, r.rel, use), req->write(), std::move(slot), resp);
}

grpc::Status Server::Create(grpc::ServerContext* ctx, const v1::CreateRequest* req, v1::OpenResponse* resp) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  // Before the file is made: a refused Create changes nothing.
  CallGate::Pass slot;
  if (grpc::Status st = room(ctx, &slot); !st.ok()) return st;
  return openHandle(ctx, r, openFile(r.root, r.rel, OpenUse::kCreate, askedMode(req->mode(), 0644)), true,
                    std::move(slot), resp);
}

grpc::Status Server::Read(grpc::ServerContext* ctx, const v1::ReadRequest* req, v1::ReadResponse* resp) {
  std::shared_ptr<localfs::handle> h;
  grpc::Status st = handle(ctx, req->handle(), &h);
  if (st.ok()) st = require(ctx, h->shareID, false);
  if (!st.ok()) return st;
  int32_t n = req->length() >= 1 && req->length() <= kMaxRead ? req->length() : kDefaultRead;
  if (st = hold(ctx, replyBytes, static_cast<size_t>(n), "too many replies on their way"); !st.ok()) return st;
  std::string* data = resp->mutable_data();
  data->resize(static_cast<size_t>(n));
  bool eof = false;
  int64_t got = readAt(h->f, data->data(), data->size(), req->offset(), &eof);
  if (got < 0) {
    resp->clear_data();
    return osError(static_cast<int>(-got), "read " + h->path);
  }
  data->resize(static_cast<size_t>(got));
  resp->set_eof(eof);
  return grpc::Status::OK;
}

grpc::Status Server::Write(grpc::ServerContext* ctx, const v1::WriteRequest* req, v1::WriteResponse* resp) {
  std::shared_ptr<localfs::handle> h;
  grpc::Status st = handle(ctx, req->handle(), &h);
  if (st.ok() && !h->write) st = fail(StatusCode::PERMISSION_DENIED, "handle is read-only");
  if (st.ok()) st = require(ctx, h->shareID, true);
  if (!st.ok()) return st;
  const std::string& data = req->data();
  if (data.size() > kMaxWrite)
    return fail(StatusCode::INVALID_ARGUMENT, "write too large (at most " + std::to_string(kMaxWrite) + " bytes)");
  if (int err = writeAt(h->f, data.data(), data.size(), req->offset()); err < 0)
    return osError(-err, "write " + h->path);
  flusher.Wrote(std::shared_ptr<SyncedFile>(h, &h->sync), data.size());
  resp->set_written(static_cast<int32_t>(data.size()));
  return grpc::Status::OK;
}

grpc::Status Server::Close(grpc::ServerContext* ctx, const v1::CloseRequest* req, v1::CloseResponse*) {
  // A number that is not the caller's own ends here, as one never issued.
  std::shared_ptr<localfs::handle> h;
  if (!handle(ctx, req->handle(), &h).ok()) return grpc::Status::OK;
  // Never refused for load: closing only lets go of what the caller holds.
  // What the ticket cannot be checked for now is no refusal either.
  grpc::Status st = require(ctx, h->shareID, false, false);
  if (!st.ok() && st.error_code() != StatusCode::INTERNAL) return st;
  std::shared_ptr<localfs::handle> removed;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = handles.find(req->handle());
    if (it != handles.end() && it->second == h) removed = takeLocked(it);
  }
  h.reset();
  removed.reset();  // closes the file, outside the lock
  return grpc::Status::OK;
}

grpc::Status Server::Truncate(grpc::ServerContext* ctx, const v1::TruncateRequest* req, v1::TruncateResponse*) {
  std::shared_ptr<localfs::handle> h;
  grpc::Status st = handle(ctx, req->handle(), &h);
  if (st.ok() && !h->write) st = fail(StatusCode::PERMISSION_DENIED, "handle is read-only");
  if (st.ok()) st = require(ctx, h->shareID, true);
  if (!st.ok()) return st;
  if (::ftruncate(h->f, req->size()) != 0) return osError(errno, "truncate " + h->path);
  return grpc::Status::OK;
}

grpc::Status Server::Fsync(grpc::ServerContext* ctx, const v1::FsyncRequest* req, v1::FsyncResponse*) {
  std::shared_ptr<localfs::handle> h;
  grpc::Status st = handle(ctx, req->handle(), &h);
  if (st.ok()) st = require(ctx, h->shareID, false);
  if (!st.ok()) return st;
  if (!h->write) return grpc::Status::OK;
  if (st = syncTurn(h->device); !st.ok()) return st;
  int err = h->sync.Sync(req->datasync());
  if (err == 0) return grpc::Status::OK;
  // A file that cannot be synced (EINVAL) says so, as it would locally.
  if (err == EINVAL) return fail(StatusCode::INVALID_ARGUMENT, "fsync " + h->path + ": " + errorText(err));
  return osError(err, "fsync " + h->path);
}

grpc::Status Server::syncTurn(const std::string& device) {
  using Clock = std::chrono::steady_clock;
  Clock::duration wait{};
  {
    std::lock_guard<std::mutex> lock(mu);
    const Limits::Rate r = syncRate;
    if (r.refill.count() <= 0) return grpc::Status::OK;
    auto now = Clock::now();
    auto it = syncs.find(device);
    if (it == syncs.end()) {
      // Devices that have earned their whole burst back are forgotten.
      if (syncs.size() >= 1024) {
        std::erase_if(syncs, [&](const auto& e) {
          return e.second.tokens + std::chrono::duration<double>(now - e.second.at) / r.refill >= r.burst;
        });
      }
      it = syncs.emplace(device, SyncTurns{r.burst, now}).first;
    }
    SyncTurns& t = it->second;
    t.tokens = std::min(r.burst, t.tokens + std::chrono::duration<double>(now - t.at) / r.refill);
    t.at = now;
    // A turn is taken ahead and waited for, so that syncs go in the order
    // they came; none waits longer than r.wait.
    double owed = 1 - t.tokens;
    if (owed > 0 && owed * r.refill.count() > static_cast<double>(r.wait.count()))
      return fail(StatusCode::RESOURCE_EXHAUSTED, "too many calls at once; try again later");
    t.tokens -= 1;
    if (owed > 0) wait = std::chrono::duration_cast<Clock::duration>(owed * r.refill);
  }
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  return grpc::Status::OK;
}

grpc::Status Server::Mkdir(grpc::ServerContext* ctx, const v1::MkdirRequest* req, v1::StatResponse* resp) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  if (int err = makeDir(r.root, r.rel, askedMode(req->mode(), 0755)); err < 0) return osError(-err, "mkdir " + r.rel);
  struct stat info;
  if (int err = statPath(r.root, r.rel, &info); err < 0) return osError(-err, "stat " + r.rel);
  *resp->mutable_info() = fileInfo(baseName(r.full), info);
  return grpc::Status::OK;
}

grpc::Status Server::Rename(grpc::ServerContext* ctx, const v1::RenameRequest* req, v1::RenameResponse*) {
  resolved from, to;
  grpc::Status st = require(ctx, req->share_id(), true);
  if (st.ok()) st = resolve(req->share_id(), req->old_path(), &from);
  if (st.ok()) st = resolve(req->share_id(), req->new_path(), &to);
  if (!st.ok()) return st;
  struct stat info;
  if (int err = movePath(from.root, from.rel, to.rel, &info); err < 0) {
    // A folder in the way answers as it always did for older mounts.
    if (err == -EISDIR)
      return failErrno(StatusCode::ALREADY_EXISTS, "rename " + from.rel + " " + to.rel + ": " + errorText(EISDIR),
                       EISDIR);
    return osError(-err, "rename " + from.rel + " " + to.rel);
  }
  // A folder is never what the mount hides for an open file.
  HiddenFiles::File moved;
  moved.dev = static_cast<uint64_t>(info.st_dev);
  moved.ino = static_cast<uint64_t>(info.st_ino);
  bool file = info.st_ino != 0 && !S_ISDIR(info.st_mode);
  noteMoved(ctx, req->share_id(), from.rel, to.rel, file ? &moved : nullptr);
  return grpc::Status::OK;
}

grpc::Status Server::Unlink(grpc::ServerContext* ctx, const v1::UnlinkRequest* req, v1::UnlinkResponse*) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  struct stat info;
  if (int err = statPath(r.root, r.rel, &info); err < 0) return osError(-err, "stat " + r.rel);
  if (S_ISDIR(info.st_mode)) return failErrno(StatusCode::INVALID_ARGUMENT, "is a directory", EISDIR);
  if (int err = removePath(r.root, r.rel); err < 0) return osError(-err, "remove " + r.rel);
  noteMoved(ctx, req->share_id(), r.rel, "", nullptr);
  return grpc::Status::OK;
}

grpc::Status Server::Rmdir(grpc::ServerContext* ctx, const v1::RmdirRequest* req, v1::UnlinkResponse*) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  struct stat info;
  if (int err = statPath(r.root, r.rel, &info); err < 0) return osError(-err, "stat " + r.rel);
  if (!S_ISDIR(info.st_mode)) return failErrno(StatusCode::INVALID_ARGUMENT, "not a directory", ENOTDIR);
  // Only a directory goes, even when the name turned into a file meanwhile.
  if (int err = removeDir(r.root, r.rel); err < 0) return osError(-err, "remove " + r.rel);
  return grpc::Status::OK;
}

grpc::Status Server::Statfs(grpc::ServerContext* ctx, const v1::StatfsRequest* req, v1::StatfsResponse* resp) {
  grpc::Status st = require(ctx, req->share_id(), false);
  if (!st.ok()) return st;
  std::optional<Share> s = share(req->share_id());
  if (!s) return fail(StatusCode::NOT_FOUND, "unknown share");
  diskStats(s->LocalPath, resp);
  return grpc::Status::OK;
}

grpc::Status Server::Chmod(grpc::ServerContext* ctx, const v1::ChmodRequest* req, v1::ChmodResponse*) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  if (req->mode() & ~0777u)
    return failErrno(StatusCode::PERMISSION_DENIED, "chmod " + r.rel + ": only the bits 0777 may be set", EPERM);
  if (int err = changeMode(r.root, r.rel, req->mode()); err < 0) return osError(-err, "chmod " + r.rel);
  return grpc::Status::OK;
}

grpc::Status Server::Utimens(grpc::ServerContext* ctx, const v1::UtimensRequest* req, v1::UtimensResponse*) {
  resolved r;
  if (grpc::Status st = requirePath(ctx, req->share_id(), req->path(), true, &r); !st.ok()) return st;
  struct timespec times[2];
  if (!timeAsked(req->how_atime(), req->atime_unix(), req->atime_nsec(), &times[0]) ||
      !timeAsked(req->how_mtime(), req->mtime_unix(), req->mtime_nsec(), &times[1]))
    return failErrno(StatusCode::INVALID_ARGUMENT, "utimens " + r.rel + ": bad time", EINVAL);
  if (int err = setTimes(r.root, r.rel, times); err < 0) return osError(-err, "utimens " + r.rel);
  return grpc::Status::OK;
}

}  // namespace kelpa::localfs
