#include "desktop/internal/mount/remotefs.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <grpcpp/impl/client_unary_call.h>

#include "shared/pb/fs_errno.h"

namespace kelpa::mount {

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kUnknownSize = uint64_t{1} << 40;  // shown when the owner's disk size is unknown

}  // namespace

int errnoOf(const grpc::Status& st) {
  // The owner's own error number, when it sent one.
  if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED)
    if (int err = v1::OwnerErrno(st)) return -err;
  switch (st.error_code()) {
    case grpc::StatusCode::OK: return 0;
    case grpc::StatusCode::INVALID_ARGUMENT: return -EINVAL;
    case grpc::StatusCode::NOT_FOUND: return -ENOENT;
    case grpc::StatusCode::ALREADY_EXISTS: return -EEXIST;
    case grpc::StatusCode::PERMISSION_DENIED: return -EACCES;
    // The owner caps the handles one device holds open.
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return -EMFILE;
    default: return -EIO;
  }
}

bool nameTooLong(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > NAME_MAX) return true;
    start = end + 1;
  }
  return false;
}

namespace {

struct timespec timeOf(int64_t sec, uint32_t nsec) {
  return {static_cast<time_t>(sec), nsec < 1000000000u ? static_cast<long>(nsec) : 0};
}

// A time of a UtimensRequest: how (0 leave, 1 given, 2 now) and the time.
uint32_t howOf(const struct timespec& t) {
  if (t.tv_nsec == UTIME_OMIT) return 0;
  return t.tv_nsec == UTIME_NOW ? 2 : 1;
}

}  // namespace

void applyStat(const v1::FileInfo* info, struct stat* st) {
  const v1::FileInfo& fi = info ? *info : v1::FileInfo::default_instance();
  if (fi.owner_mode()) {
    st->st_mode = (fi.is_dir() ? S_IFDIR : S_IFREG) | (fi.mode() & 0777);
  } else if (fi.is_dir()) {
    st->st_mode = S_IFDIR | 0755;
  } else {
    // Only permission bits come from the owner, whatever it sends.
    uint32_t mode = fi.mode() & 0777;
    st->st_mode = mode != 0 ? (S_IFREG | 0200 | mode) : (S_IFREG | 0644);
  }
  st->st_size = fi.size();
  st->st_ino = fi.link_id();
  st->st_mtim = timeOf(fi.mtime_unix(), fi.mtime_nsec());
  if (fi.owner_mode()) {
    st->st_atim = timeOf(fi.atime_unix(), fi.atime_nsec());
    st->st_ctim = timeOf(fi.ctime_unix(), fi.ctime_nsec());
  } else {
    // An older owner tells only the time of the last change.
    st->st_atim = st->st_ctim = st->st_mtim;
  }
}

void setOwner(struct stat* st) {
  uid_t uid;
  gid_t gid;
  if (!platform::fuse::CallerIds(&uid, &gid)) return;
  st->st_uid = uid;
  st->st_gid = gid;
}

RemoteFS::RemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client, std::string shareID,
                   std::chrono::milliseconds timeout)
    : client(std::move(client)), shareID(std::move(shareID)), timeout(timeout) {}

RemoteFS::RemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel, std::string shareID,
                   std::chrono::milliseconds timeout)
    : client(v1::FileSystem::NewStub(channel)), channel(channel), shareID(std::move(shareID)), timeout(timeout) {
  // The generated stub's name for the method.
  readMethod.emplace("/kelpa.v1.FileSystem/Read", grpc::internal::RpcMethod::NORMAL_RPC, channel);
}

std::shared_ptr<RemoteFS> NewRemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client,
                                      const std::string& share_id) {
  return std::make_shared<RemoteFS>(std::move(client), share_id);
}

std::shared_ptr<RemoteFS> NewRemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                      const std::string& share_id) {
  return std::make_shared<RemoteFS>(channel, share_id);
}

template <typename Req, typename Resp>
grpc::Status RemoteFS::call(grpc::Status (v1::FileSystem::StubInterface::*method)(grpc::ClientContext*, const Req&,
                                                                                    Resp*),
                            const Req& req, Resp* resp, Deadline until) const {
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  return (client.get()->*method)(&ctx, req, resp);
}

grpc::Status RemoteFS::readPiece(const v1::ReadRequest& req, ReadReply* out, Deadline until) const {
  if (!channel) {
    v1::ReadResponse resp;
    grpc::Status st = call(&v1::FileSystem::StubInterface::Read, req, &resp, until);
    if (!st.ok()) return st;
    out->got = std::min(resp.data().size(), out->cap);
    std::memcpy(out->dst, resp.data().data(), out->got);
    out->eof = resp.eof();
    return st;
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  return grpc::internal::BlockingUnaryCall<v1::ReadRequest, ReadReply, grpc::protobuf::MessageLite, ReadReply>(
      channel.get(), *readMethod, &ctx, req, out);
}

void RemoteFS::attrs(const v1::FileInfo* info, struct stat* st) const {
  applyStat(info, st);
  // Tools see a read-only grant before they try to write.
  if (readOnly) st->st_mode &= ~static_cast<mode_t>(0222);
  setOwner(st);
}

int RemoteFS::Getattr(const std::string& path, struct stat* st, uint64_t) {
  if (nameTooLong(path)) return -ENAMETOOLONG;
  v1::StatRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::StatResponse resp;
  if (int err = errnoOf(call(&v1::FileSystem::StubInterface::Stat, req, &resp, deadline()))) return err;
  attrs(resp.has_info() ? &resp.info() : nullptr, st);
  return 0;
}

int RemoteFS::Readdir(const std::string& path, const platform::fuse::Filler& fill, int64_t, uint64_t) {
  v1::ReaddirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::ReaddirResponse resp;
  if (int err = errnoOf(call(&v1::FileSystem::StubInterface::Readdir, req, &resp, deadline()))) return err;
  if (!fill(".", nullptr) || !fill("..", nullptr)) return 0;
  for (const v1::FileInfo& e : resp.entries()) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    attrs(&e, &st);
    if (!fill(e.name(), &st)) break;
  }
  return 0;
}

int RemoteFS::Opendir(const std::string&, uint64_t* fh) {
  *fh = kNoHandle;
  return 0;
}

int RemoteFS::Open(const std::string& path, int flags, uint64_t* fh) {
  v1::OpenRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_write((flags & 3) != 0);
  v1::OpenResponse resp;
  int err = errnoOf(call(&v1::FileSystem::StubInterface::Open, req, &resp, deadline()));
  *fh = err ? kNoHandle : resp.handle();
  if (err == 0) opened(resp);
  return err;
}

int RemoteFS::Create(const std::string& path, int, mode_t mode, uint64_t* fh) {
  if (nameTooLong(path)) {
    *fh = kNoHandle;
    return -ENAMETOOLONG;
  }
  v1::CreateRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_mode(mode);
  v1::OpenResponse resp;
  int err = errnoOf(call(&v1::FileSystem::StubInterface::Create, req, &resp, deadline()));
  *fh = err ? kNoHandle : resp.handle();
  if (err == 0) opened(resp);
  return err;
}

void RemoteFS::opened(const v1::OpenResponse& resp) {
  if (resp.info().link_id() == 0) return;
  std::lock_guard<std::mutex> lock(mu);
  links[resp.handle()] = resp.info().link_id();
}

uint64_t RemoteFS::Node(const std::string&, uint64_t fh) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = links.find(fh);
  return it != links.end() ? it->second : 0;
}

int RemoteFS::Read(const std::string&, char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (fh == kNoHandle) return -EIO;
  size_t n = 0;
  while (n < size) {
    v1::ReadRequest req;
    req.set_handle(fh);
    req.set_offset(offset + static_cast<int64_t>(n));
    req.set_length(static_cast<int32_t>(std::min(size - n, kPiece)));
    ReadReply out{buf + n, size - n};
    if (int err = errnoOf(readPiece(req, &out, deadline()))) return n > 0 ? static_cast<int>(n) : err;
    n += out.got;
    if (out.eof || out.got == 0) break;
  }
  return static_cast<int>(n);
}

int RemoteFS::Write(const std::string&, const char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (fh == kNoHandle) return -EIO;
  size_t n = 0;
  while (n < size) {
    v1::WriteRequest req;
    req.set_handle(fh);
    req.set_offset(offset + static_cast<int64_t>(n));
    // Straight into the request: set_data with a pointer copies twice.
    req.mutable_data()->assign(buf + n, std::min(size - n, kPiece));
    v1::WriteResponse resp;
    if (int err = errnoOf(call(&v1::FileSystem::StubInterface::Write, req, &resp, deadline())))
      return n > 0 ? static_cast<int>(n) : err;
    // A count beyond what was sent would run past the buffer.
    size_t written = std::min(static_cast<size_t>(std::max(resp.written(), 0)), size - n);
    if (written == 0) break;
    n += written;
  }
  return static_cast<int>(n);
}

int RemoteFS::Release(const std::string&, uint64_t fh) {
  if (fh == kNoHandle) return 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    links.erase(fh);
  }
  v1::CloseRequest req;
  req.set_handle(fh);
  v1::CloseResponse resp;
  return errnoOf(call(&v1::FileSystem::StubInterface::Close, req, &resp, deadline()));
}

int RemoteFS::Truncate(const std::string& path, int64_t size, uint64_t fh) {
  v1::TruncateRequest req;
  req.set_size(size);
  v1::TruncateResponse resp;
  if (fh != kNoHandle) {
    req.set_handle(fh);
    return errnoOf(call(&v1::FileSystem::StubInterface::Truncate, req, &resp, deadline()));
  }
  // Without a handle: open, truncate, close, all under one deadline.
  Deadline until = deadline();
  v1::OpenRequest open;
  open.set_share_id(shareID);
  open.set_path(path);
  open.set_write(true);
  v1::OpenResponse opened;
  if (int err = errnoOf(call(&v1::FileSystem::StubInterface::Open, open, &opened, until))) return err;
  req.set_handle(opened.handle());
  int err = errnoOf(call(&v1::FileSystem::StubInterface::Truncate, req, &resp, until));
  v1::CloseRequest close;
  close.set_handle(opened.handle());
  v1::CloseResponse closed;
  call(&v1::FileSystem::StubInterface::Close, close, &closed, until);
  return err;
}

int RemoteFS::Fsync(const std::string&, bool datasync, uint64_t fh) {
  if (fh == kNoHandle || !ownerSyncs) return 0;
  v1::FsyncRequest req;
  req.set_handle(fh);
  req.set_datasync(datasync);
  v1::FsyncResponse resp;
  grpc::Status st = call(&v1::FileSystem::StubInterface::Fsync, req, &resp, deadline());
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    ownerSyncs = false;
    return 0;
  }
  return errnoOf(st);
}

int RemoteFS::Chmod(const std::string& path, mode_t mode, uint64_t) {
  if (readOnly) return -EACCES;
  if (!ownerSetsAttrs) return 0;
  v1::ChmodRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  // Set-id and sticky bits go along, for the owner to refuse.
  req.set_mode(mode & 07777);
  v1::ChmodResponse resp;
  return attrsAnswer(call(&v1::FileSystem::StubInterface::Chmod, req, &resp, deadline()));
}

int RemoteFS::Utimens(const std::string& path, const struct timespec tv[2], uint64_t) {
  if (readOnly) return -EACCES;
  if (!ownerSetsAttrs) return 0;
  v1::UtimensRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_how_atime(howOf(tv[0]));
  if (req.how_atime() == 1) {
    req.set_atime_unix(tv[0].tv_sec);
    req.set_atime_nsec(static_cast<uint32_t>(tv[0].tv_nsec));
  }
  req.set_how_mtime(howOf(tv[1]));
  if (req.how_mtime() == 1) {
    req.set_mtime_unix(tv[1].tv_sec);
    req.set_mtime_nsec(static_cast<uint32_t>(tv[1].tv_nsec));
  }
  v1::UtimensResponse resp;
  return attrsAnswer(call(&v1::FileSystem::StubInterface::Utimens, req, &resp, deadline()));
}

int RemoteFS::attrsAnswer(const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    ownerSetsAttrs = false;
    return 0;
  }
  return errnoOf(st);
}

int RemoteFS::Chown(const std::string&, uid_t uid, gid_t gid, uint64_t) {
  // Everything shows as the caller's: only a change to that, which changes
  // nothing, is done.
  uid_t mine;
  gid_t group;
  if (!platform::fuse::CallerIds(&mine, &group)) return -EPERM;
  bool same = (uid == static_cast<uid_t>(-1) || uid == mine) && (gid == static_cast<gid_t>(-1) || gid == group);
  return same ? 0 : -EPERM;
}

int RemoteFS::Mkdir(const std::string& path, mode_t mode) {
  if (nameTooLong(path)) return -ENAMETOOLONG;
  v1::MkdirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_mode(mode);
  v1::StatResponse resp;
  return errnoOf(call(&v1::FileSystem::StubInterface::Mkdir, req, &resp, deadline()));
}

int RemoteFS::Unlink(const std::string& path) {
  v1::UnlinkRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::UnlinkResponse resp;
  return errnoOf(call(&v1::FileSystem::StubInterface::Unlink, req, &resp, deadline()));
}

int RemoteFS::Rmdir(const std::string& path) {
  v1::RmdirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::UnlinkResponse resp;
  return errnoOf(call(&v1::FileSystem::StubInterface::Rmdir, req, &resp, deadline()));
}

int RemoteFS::Rename(const std::string& from, const std::string& to) {
  if (nameTooLong(to)) return -ENAMETOOLONG;
  v1::RenameRequest req;
  req.set_share_id(shareID);
  req.set_old_path(from);
  req.set_new_path(to);
  v1::RenameResponse resp;
  return errnoOf(call(&v1::FileSystem::StubInterface::Rename, req, &resp, deadline()));
}

int RemoteFS::Statfs(const std::string&, struct statvfs* st) {
  v1::StatfsRequest req;
  req.set_share_id(shareID);
  v1::StatfsResponse resp;
  uint64_t total = 0, free = 0;
  bool ok = call(&v1::FileSystem::StubInterface::Statfs, req, &resp, deadline()).ok();
  std::memset(st, 0, sizeof *st);
  if (ok && resp.block_size() != 0) {
    // The owner's own figures.
    st->f_bsize = st->f_frsize = resp.block_size();
    st->f_blocks = resp.blocks();
    st->f_bfree = resp.blocks_free();
    st->f_bavail = resp.blocks_avail();
    st->f_files = resp.files();
    st->f_ffree = resp.files_free();
    st->f_favail = resp.files_avail();
    st->f_namemax = resp.name_max() != 0 ? resp.name_max() : 255;
    return 0;
  }
  if (ok) {
    total = resp.total_bytes();
    free = resp.free_bytes();
  }
  if (total == 0) total = free = kUnknownSize;
  st->f_bsize = kBlock;
  st->f_frsize = kBlock;
  st->f_blocks = total / kBlock;
  st->f_bfree = free / kBlock;
  st->f_bavail = free / kBlock;
  st->f_files = 1 << 20;
  st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

}  // namespace kelpa::mount
