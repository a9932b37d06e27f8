// A friend's share as a file system: every operation becomes one call (or a
// short run of calls) to the owner's FileSystem service. No cache of data or
// attributes. Open files are remembered by their name now (following
// renames through the mount), so that after a reconnection each one is
// opened again on the new connection by that name; the file handle is the
// owner's handle number on the connection that opened it, when that number
// is free here.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <grpcpp/grpcpp.h>

#include "desktop/internal/mount/calls.h"
#include "desktop/internal/mount/readreply.h"
#include "platform/fuse/host.h"
#include "shared/pb/fs.grpc.pb.h"

namespace kelpa::mount {

using platform::fuse::kNoHandle;

// The error number for a call's status: the owner's own when it sent one;
// else by the code: 0, -EINVAL, -ENOENT, -EEXIST, -EACCES, or -EIO for
// anything else (deadline, broken connection, ...).
int errnoOf(const grpc::Status& st);
// Whether a path component is longer than a file name may be (255 bytes);
// such a name is answered ENAMETOOLONG without asking the owner.
bool nameTooLong(const std::string& path);

// Attributes from a FileInfo (null counts as an empty file); the owner is
// set apart, by setOwner.
void applyStat(const v1::FileInfo* info, struct stat* st);
// The calling process's user and group, when they can be read.
void setOwner(struct stat* st);

class RemoteFS : public platform::fuse::FileSystem {
 public:
  // Each call gets a fresh deadline of timeout from its start; reads and
  // writes one per 1 MiB piece.
  RemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client, std::string shareID,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Over a channel, Read replies go from the received bytes straight into
  // the caller's buffer; everything else goes through a stub on it.
  RemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel, std::string shareID,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int Getattr(const std::string& path, struct stat* st, uint64_t fh) override;
  int Readdir(const std::string& path, const platform::fuse::Filler& fill, int64_t offset, uint64_t fh) override;
  int Opendir(const std::string& path, uint64_t* fh) override;
  int Open(const std::string& path, int flags, uint64_t* fh) override;
  int Create(const std::string& path, int flags, mode_t mode, uint64_t* fh) override;
  int Read(const std::string& path, char* buf, size_t size, int64_t offset, uint64_t fh) override;
  int Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) override;
  int Release(const std::string& path, uint64_t fh) override;
  int Truncate(const std::string& path, int64_t size, uint64_t fh) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int Unlink(const std::string& path) override;
  int Rmdir(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Statfs(const std::string& path, struct statvfs* st) override;
  // Asks the owner to put the file on its disk (the host has carried out
  // the queued writes first). An owner without the call answers
  // Unimplemented once; after that fsync is done here, as before it had one.
  int Fsync(const std::string& path, bool datasync, uint64_t fh) override;
  uint64_t Node(const std::string& path, uint64_t fh) override;
  std::chrono::milliseconds CallDeadline() const override { return timeout; }
  // Carried out on the owner's file. On a read-only grant refused with
  // EACCES, as every write is; an owner without the calls answers
  // Unimplemented once, and after that they are accepted without effect
  // as they were before it had them.
  int Chmod(const std::string& path, mode_t mode, uint64_t fh) override;
  int Utimens(const std::string& path, const struct timespec tv[2], uint64_t fh) override;
  // Files show as the caller's own: a chown to that succeeds (it changes
  // nothing), any other is EPERM.
  int Chown(const std::string& path, uid_t uid, gid_t gid, uint64_t fh) override;
  // Not supported.
  int Access(const std::string&, int) override { return -ENOSYS; }
  int Flush(const std::string&, uint64_t) override { return -ENOSYS; }
  int Fsyncdir(const std::string&, bool, uint64_t) override { return -ENOSYS; }
  int Getxattr(const std::string&, const std::string&, char*, size_t) override { return -ENOSYS; }
  int Link(const std::string&, const std::string&) override { return -ENOSYS; }
  int Listxattr(const std::string&, char*, size_t) override { return -ENOSYS; }
  int Mknod(const std::string&, mode_t, dev_t) override { return -ENOSYS; }
  int Readlink(const std::string&, char*, size_t) override { return -ENOSYS; }
  int Releasedir(const std::string&, uint64_t) override { return -ENOSYS; }
  int Removexattr(const std::string&, const std::string&) override { return -ENOSYS; }
  int Setxattr(const std::string&, const std::string&, const char*, size_t, int) override { return -ENOSYS; }
  int Symlink(const std::string&, const std::string&) override { return -ENOSYS; }

  // Follows the access ticket's permission: set when the mount starts and
  // on every refresh. While read-only, attributes show no write bits.
  void SetReadOnly(bool ro) { readOnly = ro; }

  // Reconnection (see Calls): lost is told when a call finds the
  // connection gone; Attach hands over the next connection, and each open
  // file is opened again on it before its next use; Abandon: there will be
  // none.
  void OnLost(std::function<void(uint64_t gen)> lost) { calls.OnLost(std::move(lost)); }
  void Attach(std::shared_ptr<grpc::ChannelInterface> channel) { calls.Attach(std::move(channel)); }
  void Abandon() { calls.Abandon(); }
  bool Reconnecting() const { return calls.Reconnecting(); }

 private:
  template <typename Req, typename Resp>
  using StubCall = grpc::Status (v1::FileSystem::StubInterface::*)(grpc::ClientContext*, const Req&, Resp*);
  // An open file: how to open it again, and its handle on which connection.
  struct OpenFile {
    std::mutex mu;  // held while it is opened again
    std::string path;  // its name now; empty once unlinked
    bool write = false;
    uint64_t owner = 0;  // the owner's handle
    uint64_t gen = 0;    // on that connection
    bool lost = false;   // could not be opened again: only this handle fails
  };

  struct Ids {
    uid_t uid;
    gid_t gid;
  };

  Deadline deadline() const { return std::chrono::system_clock::now() + timeout; }
  // applyStat and the caller's ids (when given), without write bits while
  // read-only.
  void attrs(const v1::FileInfo* info, struct stat* st, const Ids* ids) const;
  // A path call (no handle) of kind k; *resent as for Calls::Run.
  template <typename Req, typename Resp>
  grpc::Status call(Kind k, StubCall<Req, Resp> viaStub, const std::string& path, Req& req, Resp* resp, Deadline until,
                    bool* resent = nullptr);
  // A call on the handle fh: req's handle is the owner's for the
  // connection it goes over, opened again there first when it must be.
  template <typename Req, typename Resp>
  grpc::Status callOn(Kind k, StubCall<Req, Resp> viaStub, const std::string& path, uint64_t fh, Req& req, Resp* resp,
                      Deadline until);
  template <typename Req, typename Resp>
  static grpc::Status once(const Line& link, Kind k, StubCall<Req, Resp> viaStub, const Req& req, Resp* resp,
                           Deadline until);
  // The owner's handle for fh on link (fh itself for a handle not opened
  // here).
  grpc::Status ownerHandle(uint64_t fh, const Line& link, Deadline until, uint64_t* out);
  // Remembers a file just opened; its handle here.
  uint64_t opened(const std::string& path, bool write, const v1::OpenResponse& resp, uint64_t gen);
  int openAt(const std::string& path, bool write, uint64_t* fh, Deadline until);
  int release(uint64_t fh, Deadline until);
  int truncateOn(const std::string& path, uint64_t fh, int64_t size, Deadline until);
  // One Read call, its data put at out->dst.
  grpc::Status readPiece(const std::string& path, uint64_t fh, v1::ReadRequest& req, ReadReply* out, Deadline until);
  // A name change through the mount: open files follow it.
  void renamed(const std::string& from, const std::string& to);
  // The error number of a Chmod or Utimens answer; notes an owner without
  // them.
  int attrsAnswer(const grpc::Status& st);

  mutable Calls calls;
  std::string shareID;
  std::chrono::milliseconds timeout;
  std::atomic<bool> readOnly{false};
  std::atomic<bool> ownerSyncs{true};  // false once the owner said it has no Fsync
  std::atomic<bool> ownerSetsAttrs{true};  // false once it said it has no Chmod or Utimens
  std::mutex mu;  // guards the two tables below; never held during a call
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> files;  // by handle here
  std::unordered_map<uint64_t, uint64_t> links;  // handle -> link id, where not 0
  uint64_t spare = uint64_t{1} << 62;  // handles here when the owner's number is taken
};

std::shared_ptr<RemoteFS> NewRemoteFS(std::shared_ptr<v1::FileSystem::StubInterface> client,
                                      const std::string& share_id);
// The same over a channel to the owner.
std::shared_ptr<RemoteFS> NewRemoteFS(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                      const std::string& share_id);

}  // namespace kelpa::mount
