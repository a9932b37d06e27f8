/*
 * Maps each file system operation onto one or a few calls to the owner's FileSystem service, run
 * through Calls::Run with a fresh deadline each, and turns the final gRPC status into a negative
 * errno with errnoOf. Path operations go through call(); handle operations go through callOn or
 * readPiece, whose first step, ownerHandle, swaps the handle here for the owner's handle on the
 * connection in use and opens the file again by name when that connection is newer than the one
 * that opened it. The files and links tables, guarded by mu, are filled by opened and emptied by
 * release, and Unlink and renamed keep their paths current. Read and Write split their buffers
 * into 1 MiB pieces, and Fsync, Chmod and Utimens stop calling the owner once it answers
 * UNIMPLEMENTED.
 */
#include "desktop/internal/mount/remotefs.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <grpcpp/impl/client_unary_call.h>

#include "shared/pb/fs_errno.h"
#include "desktop/internal/mount/listing.h"
#include "platform/logger/logger.h"

namespace kelpa::mount {

namespace {

constexpr size_t kPiece = 1 << 20;
// Block size reported by Statfs when the owner gives only byte totals.
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kUnknownSize = uint64_t{1} << 40;  // shown when the owner's disk size is unknown

}  // namespace

// RESOURCE_EXHAUSTED skips the owner's own number, so it always becomes -EMFILE; for other codes a
// non-zero OwnerErrno result wins, negated.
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

// Splits on '/' and checks each component; the loop runs while start <= size so the last component
// is checked too, and "//" or a trailing '/' yields empty components of length 0.
bool nameTooLong(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > NAME_MAX) return true;
    // After the last component end equals size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

namespace {

// A nanosecond count of one billion or more is out of range for timespec and becomes 0: (5,
// 1500000000) gives {5, 0}.
struct timespec timeOf(int64_t sec, uint32_t nsec) {
  return {static_cast<time_t>(sec), nsec < 1000000000u ? static_cast<long>(nsec) : 0};
}

// A time of a UtimensRequest: how (0 leave, 1 given, 2 now) and the time.
uint32_t howOf(const struct timespec& t) {
  // UTIME_OMIT maps to 0, UTIME_NOW to 2, and any ordinary nanosecond value to 1.
  if (t.tv_nsec == UTIME_OMIT) return 0;
  return t.tv_nsec == UTIME_NOW ? 2 : 1;
}

}  // namespace

// With owner_mode the owner's type and permission bits are used as sent. Otherwise a directory is
// 0755, and a file gets owner-write added to the owner's bits, so 0444 shows as 0644, or 0644 when
// the owner sent none.
void applyStat(const v1::FileInfo* info, struct stat* st) {
  // A null info reads as the default instance: a regular file of mode 0644, size 0, inode 0, and
  // times of 0.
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
  // When the caller's ids can't be read the fields are left as they were.
  if (!platform::fuse::CallerIds(&uid, &gid)) return;
  st->st_uid = uid;
  st->st_gid = gid;
}

// calls is built from the shareID parameter before the member takes it by move; this relies on
// calls being declared before shareID in the class.
RemoteFS::RemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client, std::string shareID,
                   std::chrono::milliseconds timeout)
    : calls(shareID, std::move(client)), shareID(std::move(shareID)), timeout(timeout) {}

RemoteFS::RemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel, std::string shareID,
                   std::chrono::milliseconds timeout)
    : calls(shareID, channel), shareID(std::move(shareID)), timeout(timeout) {}

// Both factories use the default timeout of 30 seconds.
std::shared_ptr<RemoteFS> NewRemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client,
                                      const std::string& share_id) {
  return std::make_shared<RemoteFS>(std::move(client), share_id);
}

std::shared_ptr<RemoteFS> NewRemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                      const std::string& share_id) {
  return std::make_shared<RemoteFS>(channel, share_id);
}

template <typename Req, typename Resp>
grpc::Status RemoteFS::once(const Line& link, Kind k, StubCall<Req, Resp> viaStub, const Req& req, Resp* resp,
                            Deadline until) {
  // A new ClientContext for each attempt, since a gRPC context serves a single call.
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  // Cleared so an attempt never keeps fields from an earlier failed attempt.
  resp->Clear();
  if (!link.channel) return (link.stub.get()->*viaStub)(&ctx, req, resp);
  // Over a channel the reply is decoded through Capped<Resp> with the limit ReplyCap(k) for this
  // kind of call.
  Capped<Resp> out{resp, ReplyCap(k)};
  return grpc::internal::BlockingUnaryCall<Req, Capped<Resp>, grpc::protobuf::MessageLite, Capped<Resp>>(
      link.channel.get(), link.method(k), &ctx, req, &out);
}

template <typename Req, typename Resp>
grpc::Status RemoteFS::call(Kind k, StubCall<Req, Resp> viaStub, const std::string& path, Req& req, Resp* resp,
                            Deadline until, bool* resent) {
  // Path calls need no step before each attempt, hence nullptr.
  return calls.Run(k, path, until, nullptr,
                   [&](const Line& link, Deadline d) { return once(link, k, viaStub, req, resp, d); }, resent);
}

template <typename Req, typename Resp>
grpc::Status RemoteFS::callOn(Kind k, StubCall<Req, Resp> viaStub, const std::string& path, uint64_t fh, Req& req,
                              Resp* resp, Deadline until) {
  // Starts as fh; ownerHandle rewrites it before each attempt, so the request is sent with the
  // handle valid on that attempt's connection.
  uint64_t owner = fh;
  return calls.Run(
      k, path, until, [&](const Line& link, Deadline d) { return ownerHandle(fh, link, d, &owner); },
      [&](const Line& link, Deadline d) {
        req.set_handle(owner);
        return once(link, k, viaStub, req, resp, d);
      });
}

// A handle not found in files, such as one opened before this table held it, is passed on
// unchanged. mu is released before f->mu is taken, and f->mu is held across the new Open, so
// concurrent users of one file wait and the file is opened again only once.
grpc::Status RemoteFS::ownerHandle(uint64_t fh, const Line& link, Deadline until, uint64_t* out) {
  std::shared_ptr<OpenFile> f;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = files.find(fh);
    if (it != files.end()) f = it->second;
  }
  if (!f) {
    *out = fh;
    return grpc::Status::OK;
  }
  std::lock_guard<std::mutex> l(f->mu);
  if (f->lost) return grpc::Status(grpc::StatusCode::ABORTED, "the file could not be opened again after reconnecting");
  if (f->gen < link.gen) {
    // The connection that opened it is gone, and its handle with it: the
    // file is opened again by its name now, on the connection of the moment.
    v1::OpenRequest req;
    req.set_share_id(shareID);
    req.set_path(f->path);
    req.set_write(f->write);
    v1::OpenResponse resp;
    uint64_t gen = 0;
    // An unlinked file has no name to open it by; NOT_FOUND here makes it lost below.
    grpc::Status st = f->path.empty()
                          ? grpc::Status(grpc::StatusCode::NOT_FOUND, "unlinked")
                          : calls.Run(Kind::kOpen, f->path, until, nullptr, [&](const Line& now, Deadline d) {
                              // The generation comes from the line this Open actually ran on,
                              // which may be newer than link.
                              gen = now.gen;
                              return once(now, Kind::kOpen, &v1::FileSystem::StubInterface::Open, req, &resp, d);
                            });
    if (!st.ok()) {
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
          TryAgainLater(st))
        return st;  // tried again with the call
      // Only unavailability, an expired deadline and TryAgainLater leave the file usable; any
      // other failure marks it lost for good, and each later call on it answers ABORTED.
      f->lost = true;
      platform::Log("mount " + shareID + ": " + (f->path.empty() ? "an unlinked file" : f->path) +
                    " could not be opened again after reconnecting (" + st.error_message() +
                    "); its open descriptors fail");
      return grpc::Status(grpc::StatusCode::ABORTED, "the file could not be opened again after reconnecting");
    }
    f->owner = resp.handle();
    f->gen = gen;
  }
  *out = f->owner;
  return grpc::Status::OK;
}

// The handle here is the owner's number unless that is kNoHandle or already taken, in which case
// it comes from spare, counting up from 2^62.
uint64_t RemoteFS::opened(const std::string& path, bool write, const v1::OpenResponse& resp, uint64_t gen) {
  auto f = std::make_shared<OpenFile>();
  f->path = path;
  f->write = write;
  f->owner = resp.handle();
  f->gen = gen;
  std::lock_guard<std::mutex> lock(mu);
  uint64_t fh = resp.handle();
  // After a reconnection the owner's numbers may start again from 1.
  if (fh == kNoHandle || files.count(fh)) fh = spare++;
  files[fh] = f;
  // A zero link id is not recorded, so Node answers 0 for such handles.
  if (resp.info().link_id() != 0) links[fh] = resp.info().link_id();
  return fh;
}

// Over a channel the reply is decoded straight into out->dst; through a stub it is parsed whole
// and then copied.
grpc::Status RemoteFS::readPiece(const std::string& path, uint64_t fh, v1::ReadRequest& req, ReadReply* out,
                                 Deadline until) {
  uint64_t owner = fh;
  return calls.Run(
      Kind::kRead, path, until, [&](const Line& link, Deadline d) { return ownerHandle(fh, link, d, &owner); },
      [&](const Line& link, Deadline d) {
        req.set_handle(owner);
        grpc::ClientContext ctx;
        ctx.set_deadline(d);
        if (link.channel)
          return grpc::internal::BlockingUnaryCall<v1::ReadRequest, ReadReply, grpc::protobuf::MessageLite, ReadReply>(
              link.channel.get(), link.method(Kind::kRead), &ctx, req, out);
        v1::ReadResponse resp;
        grpc::Status st = link.stub->Read(&ctx, req, &resp);
        if (!st.ok()) return st;
        // Clamped to cap so a reply longer than the request still fits the caller's buffer.
        out->got = std::min(resp.data().size(), out->cap);
        std::memcpy(out->dst, resp.data().data(), out->got);
        out->eof = resp.eof();
        return st;
      });
}

void RemoteFS::attrs(const v1::FileInfo* info, struct stat* st, const Ids* ids) const {
  applyStat(info, st);
  // Tools see a read-only grant before they try to write.
  if (readOnly) st->st_mode &= ~static_cast<mode_t>(0222);
  if (ids) {
    st->st_uid = ids->uid;
    st->st_gid = ids->gid;
  }
}

// The handle is ignored: attributes always come by path, with the owner set to the caller.
int RemoteFS::Getattr(const std::string& path, struct stat* st, uint64_t) {
  if (nameTooLong(path)) return -ENAMETOOLONG;
  v1::StatRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::StatResponse resp;
  if (int err = errnoOf(call(Kind::kStat, &v1::FileSystem::StubInterface::Stat, path, req, &resp, deadline())))
    return err;
  attrs(resp.has_info() ? &resp.info() : nullptr, st, nullptr);
  setOwner(st);
  return 0;
}

namespace {

// At most one line a minute for each kind of trouble a listing brings.
bool minutePassed(std::atomic<int64_t>& last) {
  // Seconds on the steady clock; a last of 0 means nothing has been logged yet. With last at 100,
  // a call at 130 returns false and one at 160 returns true and stores 160; compare_exchange lets
  // only one of several racing threads win.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t was = last.load();
  if (was != 0 && now - was < 60) return false;
  return last.compare_exchange_strong(was, now);
}

}  // namespace

// The offset is ignored: all entries come in one pass, and the listing stops as soon as fill
// returns false.
int RemoteFS::Readdir(const std::string& path, const platform::fuse::Filler& fill, int64_t, uint64_t) {
  v1::ReaddirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  // The caller's ids, read here: the reply may be taken apart elsewhere.
  Ids ids;
  const bool known = platform::fuse::CallerIds(&ids.uid, &ids.gid);
  // "." and ".." come first with no attributes; if the filler is already full, no call is made.
  if (!fill(".", nullptr) || !fill("..", nullptr)) return 0;
  Listing listing;
  listing.each = [&](const v1::FileInfo& e) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    // Each entry's stat is zeroed, then filled with the caller ids read before the call rather
    // than through setOwner.
    attrs(&e, &st, known ? &ids : nullptr);
    return fill(e.name(), &st);
  };
  grpc::Status st = calls.Run(Kind::kReaddir, path, deadline(), nullptr, [&](const Line& link, Deadline d) {
    grpc::ClientContext ctx;
    ctx.set_deadline(d);
    // Reset on each attempt so that a listing sent again does not add to the counts of the one
    // before.
    listing.entries = listing.refused = 0;
    if (link.channel)
      return grpc::internal::BlockingUnaryCall<v1::ReaddirRequest, Listing, grpc::protobuf::MessageLite, Listing>(
          link.channel.get(), link.method(Kind::kReaddir), &ctx, req, &listing);
    v1::ReaddirResponse resp;
    grpc::Status got = link.stub->Readdir(&ctx, req, &resp);
    for (const v1::FileInfo& e : resp.entries()) {
      // On the stub path names are screened here with NameAllowed; refused ones are counted, not
      // filled.
      if (!NameAllowed(e.name())) {
        listing.refused++;
      } else if (!listing.each(e)) {
        break;
      }
    }
    return got;
  });
  if (listing.refused > 0) {
    // Static, so the once-a-minute limit is shared by every RemoteFS in the process.
    static std::atomic<int64_t> last{0};
    if (minutePassed(last))
      platform::Log("mount " + shareID + ": listing of " + path + ": left out " + std::to_string(listing.refused) +
                    " entries whose names or sizes no file can have");
  }
  // Too many entries outranks the call's own status.
  if (listing.tooMany) return -EOVERFLOW;
  return errnoOf(st);
}

// Directories need no handle on the owner; kNoHandle also makes Release skip the call.
int RemoteFS::Opendir(const std::string&, uint64_t* fh) {
  *fh = kNoHandle;
  return 0;
}

int RemoteFS::openAt(const std::string& path, bool write, uint64_t* fh, Deadline until) {
  v1::OpenRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_write(write);
  v1::OpenResponse resp;
  uint64_t gen = 0;
  // The generation is taken from the line the Open ran on, so ownerHandle can tell later whether
  // the handle is still valid there.
  grpc::Status st = calls.Run(Kind::kOpen, path, until, nullptr, [&](const Line& link, Deadline d) {
    gen = link.gen;
    return once(link, Kind::kOpen, &v1::FileSystem::StubInterface::Open, req, &resp, d);
  });
  int err = errnoOf(st);
  *fh = err ? kNoHandle : opened(path, write, resp, gen);
  return err;
}

int RemoteFS::Open(const std::string& path, int flags, uint64_t* fh) {
  // flags & 3 are the access-mode bits: O_RDONLY is 0, so O_WRONLY or O_RDWR opens for writing.
  return openAt(path, (flags & 3) != 0, fh, deadline());
}

// The open flags are ignored; mode goes to the owner.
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
  uint64_t gen = 0;
  grpc::Status st = calls.Run(Kind::kCreate, path, deadline(), nullptr, [&](const Line& link, Deadline d) {
    gen = link.gen;
    return once(link, Kind::kCreate, &v1::FileSystem::StubInterface::Create, req, &resp, d);
  });
  int err = errnoOf(st);
  // Opened again, it is opened for writing: creating again would empty it.
  *fh = err ? kNoHandle : opened(path, true, resp, gen);
  return err;
}

// The link id noted when fh was opened, or 0 when none was recorded.
uint64_t RemoteFS::Node(const std::string&, uint64_t fh) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = links.find(fh);
  return it != links.end() ? it->second : 0;
}

// Each piece asks for at most kPiece bytes at the offset reached so far, with a deadline of its
// own. A failure after some bytes returns the count so far; eof or an empty reply ends the loop
// early.
int RemoteFS::Read(const std::string& path, char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (fh == kNoHandle) return -EIO;
  size_t n = 0;
  while (n < size) {
    v1::ReadRequest req;
    req.set_offset(offset + static_cast<int64_t>(n));
    // At most kPiece, so the value fits in an int32.
    req.set_length(static_cast<int32_t>(std::min(size - n, kPiece)));
    ReadReply out{buf + n, size - n};
    if (int err = errnoOf(readPiece(path, fh, req, &out, deadline()))) return n > 0 ? static_cast<int>(n) : err;
    n += out.got;
    if (out.eof || out.got == 0) break;
  }
  return static_cast<int>(n);
}

// Sends at most kPiece bytes per call, advancing by the count the owner reports. A failure after a
// partial write returns the count so far, and a count of 0 ends the loop instead of resending the
// same piece forever.
int RemoteFS::Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (fh == kNoHandle) return -EIO;
  size_t n = 0;
  while (n < size) {
    v1::WriteRequest req;
    req.set_offset(offset + static_cast<int64_t>(n));
    // Straight into the request: set_data with a pointer copies twice.
    req.mutable_data()->assign(buf + n, std::min(size - n, kPiece));
    v1::WriteResponse resp;
    if (int err = errnoOf(callOn(Kind::kWrite, &v1::FileSystem::StubInterface::Write, path, fh, req, &resp, deadline())))
      return n > 0 ? static_cast<int>(n) : err;
    // A count beyond what was sent would run past the buffer.
    size_t written = std::min(static_cast<size_t>(std::max(resp.written(), 0)), size - n);
    if (written == 0) break;
    n += written;
  }
  return static_cast<int>(n);
}

// The handle is taken out of both tables before the close, so no new call can find it. A lost file
// is not closed on the owner; a handle not found here is closed as the owner's own number.
int RemoteFS::release(uint64_t fh, Deadline until) {
  std::shared_ptr<OpenFile> f;
  {
    std::lock_guard<std::mutex> lock(mu);
    links.erase(fh);
    auto it = files.find(fh);
    if (it != files.end()) {
      f = it->second;
      files.erase(it);
    }
  }
  uint64_t owner = fh, gen = 0;
  if (f) {
    std::lock_guard<std::mutex> l(f->mu);
    if (f->lost) return 0;
    owner = f->owner;
    gen = f->gen;
  }
  v1::CloseRequest req;
  req.set_handle(owner);
  v1::CloseResponse resp;
  return errnoOf(calls.Run(Kind::kClose, "", until, nullptr, [&](const Line& link, Deadline d) {
    // A handle goes with the connection that opened it; on another one its
    // number may be another file's.
    if (f && link.gen != gen) return grpc::Status::OK;
    return once(link, Kind::kClose, &v1::FileSystem::StubInterface::Close, req, &resp, d);
  }));
}

int RemoteFS::Release(const std::string&, uint64_t fh) {
  // kNoHandle comes from Opendir and from failed opens; there is nothing to close.
  if (fh == kNoHandle) return 0;
  return release(fh, deadline());
}

int RemoteFS::truncateOn(const std::string& path, uint64_t fh, int64_t size, Deadline until) {
  v1::TruncateRequest req;
  req.set_size(size);
  v1::TruncateResponse resp;
  return errnoOf(callOn(Kind::kTruncate, &v1::FileSystem::StubInterface::Truncate, path, fh, req, &resp, until));
}

int RemoteFS::Truncate(const std::string& path, int64_t size, uint64_t fh) {
  // An open handle is truncated directly; otherwise a writable handle is opened just for this.
  if (fh != kNoHandle) return truncateOn(path, fh, size, deadline());
  // Without a handle: open, truncate, close, all under one deadline.
  Deadline until = deadline();
  uint64_t h;
  if (int err = openAt(path, true, &h, until)) return err;
  int err = truncateOn(path, h, size, until);
  // The close's result is ignored; the truncate's error is what the caller gets.
  release(h, until);
  return err;
}

int RemoteFS::Fsync(const std::string& path, bool datasync, uint64_t fh) {
  // Once the owner has said it has no Fsync, every later fsync succeeds without a call.
  if (fh == kNoHandle || !ownerSyncs) return 0;
  v1::FsyncRequest req;
  req.set_datasync(datasync);
  v1::FsyncResponse resp;
  grpc::Status st = callOn(Kind::kFsync, &v1::FileSystem::StubInterface::Fsync, path, fh, req, &resp, deadline());
  // The first UNIMPLEMENTED turns owner syncing off for every later call.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    ownerSyncs = false;
    return 0;
  }
  return errnoOf(st);
}

// The handle is ignored; the mode goes by path. A read-only grant is refused before checking
// whether the owner supports the call.
int RemoteFS::Chmod(const std::string& path, mode_t mode, uint64_t) {
  if (readOnly) return -EACCES;
  if (!ownerSetsAttrs) return 0;
  v1::ChmodRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  // Set-id and sticky bits go along, for the owner to refuse.
  req.set_mode(mode & 07777);
  v1::ChmodResponse resp;
  return attrsAnswer(call(Kind::kChmod, &v1::FileSystem::StubInterface::Chmod, path, req, &resp, deadline()));
}

// Only a time marked as given carries its seconds and nanoseconds; omitted and now carry only the
// how field.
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
  return attrsAnswer(call(Kind::kUtimens, &v1::FileSystem::StubInterface::Utimens, path, req, &resp, deadline()));
}

int RemoteFS::attrsAnswer(const grpc::Status& st) {
  // The first UNIMPLEMENTED makes both Chmod and Utimens succeed without calls from then on.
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
  // An id of -1 means leave unchanged, so chown(-1, -1) always succeeds when the caller's ids can
  // be read.
  bool same = (uid == static_cast<uid_t>(-1) || uid == mine) && (gid == static_cast<gid_t>(-1) || gid == group);
  return same ? 0 : -EPERM;
}

namespace {

// A call sent again after its connection was lost may find its own work
// done by the first sending: that answer counts as success.
int settledAfterResend(const grpc::Status& st, bool resent, grpc::StatusCode doneBefore) {
  // Only a resent call counts the given code as success: Mkdir after a resend treats
  // ALREADY_EXISTS as done, while a first send still reports -EEXIST.
  if (resent && st.error_code() == doneBefore) return 0;
  return errnoOf(st);
}

bool below(const std::string& path, const std::string& dir) {
  // "/a/b" is below "/a", but "/ab" and "/a" itself are not: the next character must be '/'.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

int RemoteFS::Mkdir(const std::string& path, mode_t mode) {
  if (nameTooLong(path)) return -ENAMETOOLONG;
  v1::MkdirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  req.set_mode(mode);
  v1::StatResponse resp;
  bool resent = false;
  grpc::Status st = call(Kind::kMkdir, &v1::FileSystem::StubInterface::Mkdir, path, req, &resp, deadline(), &resent);
  return settledAfterResend(st, resent, grpc::StatusCode::ALREADY_EXISTS);
}

int RemoteFS::Unlink(const std::string& path) {
  v1::UnlinkRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::UnlinkResponse resp;
  bool resent = false;
  grpc::Status st =
      call(Kind::kUnlink, &v1::FileSystem::StubInterface::Unlink, path, req, &resp, deadline(), &resent);
  int err = settledAfterResend(st, resent, grpc::StatusCode::NOT_FOUND);
  // An open file with exactly this path loses its name, so opening it again after a reconnection
  // fails and marks it lost.
  if (err == 0) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [fh, f] : files)
      if (f->path == path) f->path.clear();
  }
  return err;
}

int RemoteFS::Rmdir(const std::string& path) {
  v1::RmdirRequest req;
  req.set_share_id(shareID);
  req.set_path(path);
  v1::UnlinkResponse resp;
  bool resent = false;
  grpc::Status st = call(Kind::kRmdir, &v1::FileSystem::StubInterface::Rmdir, path, req, &resp, deadline(), &resent);
  return settledAfterResend(st, resent, grpc::StatusCode::NOT_FOUND);
}

void RemoteFS::renamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [fh, f] : files) {
    // The target is cleared before the move so a file renamed onto an open file's name does not
    // leave both with that name.
    if (f->path == to) f->path.clear();  // replaced: that file has no name now
    // Renaming "/a" to "/b" turns an open "/a/x" into "/b/x"; descendants follow because their
    // prefix is replaced.
    if (f->path == from || below(f->path, from)) f->path = to + f->path.substr(from.size());
  }
}

int RemoteFS::Rename(const std::string& from, const std::string& to) {
  // Only the new name is checked for length; the old one already exists.
  if (nameTooLong(to)) return -ENAMETOOLONG;
  v1::RenameRequest req;
  req.set_share_id(shareID);
  req.set_old_path(from);
  req.set_new_path(to);
  v1::RenameResponse resp;
  bool resent = false;
  grpc::Status st =
      call(Kind::kRename, &v1::FileSystem::StubInterface::Rename, from, req, &resp, deadline(), &resent);
  int err = settledAfterResend(st, resent, grpc::StatusCode::NOT_FOUND);
  if (err == 0) renamed(from, to);
  return err;
}

// Always returns 0: a failed call falls back to the defaults below.
int RemoteFS::Statfs(const std::string&, struct statvfs* st) {
  v1::StatfsRequest req;
  req.set_share_id(shareID);
  v1::StatfsResponse resp;
  uint64_t total = 0, free = 0;
  bool ok = call(Kind::kStatfs, &v1::FileSystem::StubInterface::Statfs, "", req, &resp, deadline()).ok();
  std::memset(st, 0, sizeof *st);
  // A non-zero block size means the owner sent full figures; a name limit of 0 becomes 255.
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
  // Unknown or failed totals show as 2^40 bytes, all of it free: 268435456 blocks of 4096.
  if (total == 0) total = free = kUnknownSize;
  st->f_bsize = kBlock;
  st->f_frsize = kBlock;
  // Bytes become whole blocks, rounded down: 8192000 bytes of total give 2000 blocks.
  st->f_blocks = total / kBlock;
  st->f_bfree = free / kBlock;
  st->f_bavail = free / kBlock;
  // File counts are fixed at 1048576 total and free.
  st->f_files = 1 << 20;
  st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

}  // namespace kelpa::mount
