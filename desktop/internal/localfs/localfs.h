// The owner's half of the file protocol: serves the user's shared folders to
// friends' agents. Every call first asks the permission function what the
// calling peer may do in the share it names; paths from peers are cleaned and
// kept below the share's folder. Error texts name paths below the folder,
// never where the folder is on this disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "desktop/internal/localfs/callgate.h"
#include "desktop/internal/localfs/flusher.h"
#include "desktop/internal/localfs/hidden.h"
#include "shared/acl/acl.h"
#include "shared/pb/fs_server.h"

namespace kelpa::localfs {

// One shared folder.
struct Share {
  std::string ID;         // share id as the central server knows it
  std::string Name;       // name reported by ListShares
  std::string LocalPath;  // the local folder as the configuration stores it
};

// What the calling peer may do in a share; the call context carries the
// request metadata and the connection's identity.
using PermFunc = std::function<acl::Perm(grpc::ServerContext*, const std::string& share_id)>;

struct handle;  // one open local file

// Open handles one consumer device may hold at a time, over all its
// connections: as many files as one program of its own may usually open.
inline constexpr size_t kMaxHandlesPerDevice = 1024;
// Longest path a request may name, in bytes.
inline constexpr size_t kMaxPath = 4096;
// Most data one Write carries: what the mount sends in one piece.
inline constexpr size_t kMaxWrite = 1 << 20;

// What friends' calls may make this side hold at once. Handles: open
// files. Calls: calls running, a reply not yet taken by the peer counting
// as running (a mount runs about ten at once, a device may mount several
// shares). Reply bytes: bytes of Read and Readdir replies on their way.
// Each per device, per friend's account and in all; 0 leaves one out. Each
// account keeps a reserve beyond what the busy ones hold (see CallGate):
// enough for a quiet friend's Stat, Open and small Read at once, for as
// many accounts at a time as a household of friends has.
struct Limits {
  CallGate::Limits handles{kMaxHandlesPerDevice, 0, 0};
  CallGate::Limits calls{32, 64, 120, 4, 24};
  CallGate::Limits reply_bytes{32 << 20, 64 << 20, 160 << 20, 4 << 20, 32 << 20};
  // Syncs that reach the disk, per device: a burst, then one per refill;
  // one past them waits up to `wait` for its turn, then is told to try
  // again later. A program that saves files syncs each once.
  struct Rate {
    double burst = 64;
    std::chrono::milliseconds refill{20};
    std::chrono::milliseconds wait{1000};
  } fsyncs;
};

// The friend's account behind a call ("" when not known).
using AccountFunc = std::function<std::string(grpc::ServerContext*)>;

class Server final : public v1::UnimplementedFileSystemServer {
 public:
  Server(const std::vector<Share>& shares, PermFunc perm);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the whole share table; open handles stay open.
  void SetShares(const std::vector<Share>& shares);
  // Closes the handles opened over a bridged connection that has ended
  // (its tlsutil::PeerConn id), and removes the files its Renames gave the
  // mount's hidden name (see MountHiddenName) that are still there and
  // still the same file: that mount can no longer close them, so nobody
  // else would. The same happens to one share's such files as soon as a
  // call of the connection finds it may no longer write there.
  void ConnectionEnded(uint64_t conn);
  // The owner lowered account's grant on the share to read-only or took it
  // away: what that friend's connections hid there goes now.
  void GrantLowered(const std::string& share_id, const std::string& account);
  // From now on follows hidden files in the record at path, and removes
  // those an earlier run left in it; how many it removed. Call once shares
  // are set, before serving.
  size_t KeepHiddenRecord(const std::string& path);
  // Set before serving: the limits, who the caller's account is, and whom
  // to tell of a bridged connection (its PeerConn id) whose call passed
  // the permission check.
  void SetLimits(const Limits& l);
  void SetAccountOf(AccountFunc f) { accountOf = std::move(f); }
  void SetOnProven(std::function<void(uint64_t conn)> f) { onProven = std::move(f); }

  grpc::Status ListShares(grpc::ServerContext*, const v1::ListSharesRequest*, v1::ListSharesResponse*) override;
  grpc::Status Stat(grpc::ServerContext*, const v1::StatRequest*, v1::StatResponse*) override;
  grpc::Status Readdir(grpc::ServerContext*, const v1::ReaddirRequest*, v1::ReaddirResponse*) override;
  grpc::Status Open(grpc::ServerContext*, const v1::OpenRequest*, v1::OpenResponse*) override;
  grpc::Status Create(grpc::ServerContext*, const v1::CreateRequest*, v1::OpenResponse*) override;
  grpc::Status Read(grpc::ServerContext*, const v1::ReadRequest*, v1::ReadResponse*) override;
  grpc::Status Write(grpc::ServerContext*, const v1::WriteRequest*, v1::WriteResponse*) override;
  grpc::Status Close(grpc::ServerContext*, const v1::CloseRequest*, v1::CloseResponse*) override;
  grpc::Status Truncate(grpc::ServerContext*, const v1::TruncateRequest*, v1::TruncateResponse*) override;
  grpc::Status Mkdir(grpc::ServerContext*, const v1::MkdirRequest*, v1::StatResponse*) override;
  grpc::Status Rename(grpc::ServerContext*, const v1::RenameRequest*, v1::RenameResponse*) override;
  grpc::Status Unlink(grpc::ServerContext*, const v1::UnlinkRequest*, v1::UnlinkResponse*) override;
  grpc::Status Rmdir(grpc::ServerContext*, const v1::RmdirRequest*, v1::UnlinkResponse*) override;
  grpc::Status Statfs(grpc::ServerContext*, const v1::StatfsRequest*, v1::StatfsResponse*) override;
  // Any handle of the caller's own, read-only ones too (`sync FILE` opens
  // for reading); a reader has written nothing, so its sync is done at
  // once without touching the disk.
  grpc::Status Fsync(grpc::ServerContext*, const v1::FsyncRequest*, v1::FsyncResponse*) override;
  // Writing calls: read-only friends are refused. Permission bits beyond
  // 0777 (set-id, sticky) are refused, never set.
  grpc::Status Chmod(grpc::ServerContext*, const v1::ChmodRequest*, v1::ChmodResponse*) override;
  grpc::Status Utimens(grpc::ServerContext*, const v1::UtimensRequest*, v1::UtimensResponse*) override;

 private:
  struct resolved;

  std::optional<Share> share(const std::string& id);
  // gated: the call takes a place among the calls running (Close does not:
  // it only lets go).
  grpc::Status require(grpc::ServerContext* ctx, const std::string& share_id, bool write, bool gated = true);
  grpc::Status resolve(const std::string& share_id, const std::string& path, resolved* out);
  // require, then resolve.
  grpc::Status requirePath(grpc::ServerContext* ctx, const std::string& share_id, const std::string& path, bool write,
                           resolved* out);
  // A place for one more open handle of the caller's, or why there is none.
  grpc::Status room(grpc::ServerContext* ctx, CallGate::Pass* slot);
  // Waits for the device's turn to sync to the disk, within the rate.
  grpc::Status syncTurn(const std::string& device);
  // Holds amount of gate for the rest of a bridged call, until its reply is
  // gone; refused with RESOURCE_EXHAUSTED and what.
  grpc::Status hold(grpc::ServerContext* ctx, CallGate& gate, size_t amount, const char* what);
  std::string accountFor(grpc::ServerContext* ctx);  // "" when not known
  grpc::Status newHandle(grpc::ServerContext* ctx, int fd, const resolved& r, bool write, CallGate::Pass slot,
                         uint64_t* number);
  // The caller's own handle; another caller's is as unknown as a number
  // never issued.
  grpc::Status handle(grpc::ServerContext* ctx, uint64_t number, std::shared_ptr<localfs::handle>* out);
  grpc::Status openHandle(grpc::ServerContext* ctx, const resolved& r, int fd, bool write, CallGate::Pass slot,
                          v1::OpenResponse* resp);
  // Takes the handle out of the table, needs mu; the caller lets go of the
  // result outside mu, which closes the file when no call still uses it.
  std::shared_ptr<localfs::handle> takeLocked(std::map<uint64_t, std::shared_ptr<localfs::handle>>::iterator it);

  // Keeps the caller's connection's hidden files in step with a Rename or
  // Unlink that succeeded: from (and to) no longer name what was noted; to
  // ("" for an Unlink) names moved (its dev and ino), when given.
  void noteMoved(grpc::ServerContext* ctx, const std::string& share_id, const std::string& from,
                 const std::string& to, const HiddenFiles::File* moved);
  // The caller's connection may not write in the share (any more).
  void writeLost(grpc::ServerContext* ctx, const std::string& share_id);
  // Removes those of files that are still the file that was hidden; logs
  // how many, and why.
  void removeHidden(const std::vector<HiddenFiles::File>& files, const std::string& why);
  // Removes rel in the share when it is still the file dev/ino.
  bool removeIfStill(const std::string& share_id, const std::string& rel, uint64_t dev, uint64_t ino);

  // guards shares, handles, nextH, handleLimits, syncs; never held during file I/O
  std::mutex mu;
  std::map<std::string, Share> shares;
  PermFunc perm;
  std::map<uint64_t, std::shared_ptr<localfs::handle>> handles;
  uint64_t nextH = 0;
  CallGate::Limits handleLimits{kMaxHandlesPerDevice, 0, 0};
  CallGate handleSlots{Limits().handles};  // each open handle holds one
  Limits::Rate syncRate;
  struct SyncTurns {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;  // when tokens was brought up to date
  };
  std::map<std::string, SyncTurns> syncs;  // by device key; the rested are forgotten
  HiddenFiles hiddenFiles;
  CallGate calls{Limits().calls};
  CallGate replyBytes{Limits().reply_bytes};
  AccountFunc accountOf;
  std::function<void(uint64_t)> onProven;
  Flusher flusher;  // ends before the handle table goes
};

std::unique_ptr<Server> NewServer(const std::vector<Share>& shares, PermFunc perm);

}  // namespace kelpa::localfs
