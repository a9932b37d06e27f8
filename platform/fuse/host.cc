#include "platform/fuse/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstring>
#include <fstream>

#include "platform/fuse/folder.h"
#include "platform/fuse/lib.h"
#include "platform/fuse/writebehind.h"

namespace kelpa::platform::fuse {

namespace {

std::atomic<const Lib*> loaded{nullptr};
thread_local bool inRequest = false;

// What the callbacks of one mount share.
struct Session {
  FileSystem* fs;
  WriteBehind* writes;
  const std::atomic<bool>* stopping;
  std::string readahead;  // the mount's read_ahead_kb file in sysfs
  std::atomic<bool> tuned{false};
};

Session* session() { return static_cast<Session*>(loaded.load()->get_context()->private_data); }

// The kernel caps readahead at what it offered in INIT (128 KiB), so large
// reads would come in 128 KiB requests. Once INIT is done (any request after
// it will do) the mount's readahead window is raised to 4 MiB: requests are
// still at most 1 MiB (max_write sets the request size), but several are in
// flight at once. Without the right to do so (not root) reads stay smaller;
// nothing else changes.
void raiseReadahead(Session* s) {
  if (s->tuned.exchange(true) || s->readahead.empty()) return;
  std::ofstream(s->readahead) << 4096;
}

// Writes carried out at once behind the writers, and the bytes and pieces
// they may hold: enough to keep the connection busy, little enough that a
// file's queue drains well within a second or two.
constexpr int kWriters = 8;
constexpr size_t kWriteWindow = 16 << 20;
constexpr size_t kWritePieces = 1024;

// Threads that serve requests at once. A call may wait for its file's
// queued writes, and such waits must not use up the threads that other
// files' calls need; still, what programs can make this process hold has a
// bound.
constexpr int kLoopThreads = 64;

// Runs one operation of the file system behind the current request; each
// operation orders itself against the writes it must see. An exception
// never crosses into the C library.
template <typename F>
int serve(F&& op) {
  Session* s = session();
  raiseReadahead(s);
  inRequest = true;
  int r;
  try {
    r = op(*s->fs);
  } catch (...) {
    r = -EIO;
  }
  inRequest = false;
  return r;
}

WriteBehind& writes() { return *session()->writes; }

uint64_t fh(const fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }
std::string str(const char* s) { return s ? s : ""; }

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Requests of 1 MiB both ways.
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  // Every listing carries its entries' attributes (they are in the reply
  // anyway), not only the first part of it: ls -l then needs no call per
  // entry.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  // O_TRUNC arrives as a truncation of its own, never folded into open.
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  // A file unlinked or renamed over while open is renamed to a hidden name
  // instead and removed at its last close, as network file systems do: the
  // owner's file service knows files by name, and its descriptors keep
  // reading, writing, truncating and stat'ing it through that name. It
  // needs nothing new from the owner's agent.
  cfg->hard_remove = 0;
  void* s = loaded.load()->get_context()->private_data;
  static_cast<Session*>(s)->fs->Init();
  return s;
}

void opDestroy(void* s) { static_cast<Session*>(s)->fs->Destroy(); }

// Link counts and block counts that tools (ls, du, cp's sparse check)
// expect, where the file system leaves them out.
void complete(struct stat* st) {
  if (st->st_nlink == 0) st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
  if (st->st_blocks == 0 && S_ISREG(st->st_mode)) st->st_blocks = (st->st_size + 511) / 512;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  int r = serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));  // the size after every write answered
    const uint64_t mark = writes().Mark();
    int got = fs.Getattr(str(path), st, fh(fi));
    // Another name of a file with writes queued, or landing while it was
    // asked, under one of its names: asked again once they are done.
    if (got == 0 && st->st_ino != 0 && writes().WaitNode(st->st_ino, mark)) got = fs.Getattr(str(path), st, fh(fi));
    return got;
  });
  if (r == 0) complete(st);
  return r;
}

// One open directory: the file system's handle and the listing read when
// the directory was read from its start. The library hands attributes on to
// the kernel (readdirplus) only for entries given with their own offsets,
// so the listing is kept here and served from any offset; reading from the
// start again reads it afresh. An entry written to since the listing was
// read goes without its attributes (the kernel asks for them), so that no
// part of a listing brings back a size older than a write.
struct DirStream {
  uint64_t fh;
  std::mutex mu;
  bool loaded = false;
  uint64_t mark = 0;  // of the writes, when the listing was read
  // Listings may be long: each entry keeps only what it shows, its name in
  // one string for all.
  struct Entry {
    uint32_t at;  // of the name in names
    uint16_t len;
    bool hasAttr;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    nlink_t nlink;
    ino_t ino;
    off_t size;
    blkcnt_t blocks;
    struct timespec atim, mtim, ctim;
  };
  std::vector<Entry> entries;
  std::string names;

  void add(const std::string& name, const struct stat* st) {
    Entry e{};
    e.at = static_cast<uint32_t>(names.size());
    e.len = static_cast<uint16_t>(name.size());
    e.hasAttr = st != nullptr;
    if (st != nullptr) {
      e.mode = st->st_mode;
      e.uid = st->st_uid;
      e.gid = st->st_gid;
      e.nlink = st->st_nlink;
      e.ino = st->st_ino;
      e.size = st->st_size;
      e.blocks = st->st_blocks;
      e.atim = st->st_atim;
      e.mtim = st->st_mtim;
      e.ctim = st->st_ctim;
    }
    names += name;
    entries.push_back(e);
  }
  std::string name(const Entry& e) const { return names.substr(e.at, e.len); }
  static void attrs(const Entry& e, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = e.mode;
    st->st_uid = e.uid;
    st->st_gid = e.gid;
    st->st_nlink = e.nlink;
    st->st_ino = e.ino;
    st->st_size = e.size;
    st->st_blocks = e.blocks;
    st->st_atim = e.atim;
    st->st_mtim = e.mtim;
    st->st_ctim = e.ctim;
  }
};

DirStream* dirStream(const fuse_file_info* fi) {
  return fi != nullptr && fi->fh != 0 ? reinterpret_cast<DirStream*>(fi->fh) : nullptr;
}
uint64_t dirFh(const fuse_file_info* fi) {
  DirStream* d = dirStream(fi);
  return d != nullptr ? d->fh : kNoHandle;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi,
              fuse_readdir_flags flags) {
  DirStream* d = dirStream(fi);
  if (d == nullptr) return -EBADF;  // every open directory has its stream
  std::lock_guard<std::mutex> lock(d->mu);
  if (off == 0 || !d->loaded) {
    DirStream fresh;
    Filler fill = [&](const std::string& name, const struct stat* st) {
      if (HiddenName(name)) return true;  // kept for an open file only
      // No file system's name is longer; the kernel would refuse it.
      if (name.empty() || name.size() > NAME_MAX) return true;
      if (st == nullptr) {
        fresh.add(name, nullptr);
        return true;
      }
      struct stat full = *st;
      complete(&full);
      fresh.add(name, &full);
      return true;
    };
    const uint64_t mark = writes().Mark();
    int r = serve([&](FileSystem& fs) { return fs.Readdir(str(path), fill, 0, d->fh); });
    if (r != 0) return r;
    d->entries = std::move(fresh.entries);
    d->names = std::move(fresh.names);
    d->loaded = true;
    d->mark = mark;
  }
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  const std::string dir = std::strcmp(path, "/") == 0 ? "" : str(path);
  // Each entry's offset is where the next one starts.
  for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < d->entries.size(); ++i) {
    const DirStream::Entry& e = d->entries[i];
    const std::string name = d->name(e);
    struct stat st;
    DirStream::attrs(e, &st);
    bool attr = e.hasAttr && (!S_ISREG(st.st_mode) || writes().Unchanged(dir + "/" + name, st.st_ino, d->mark));
    auto how = plus && attr ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    if (filler(buf, name.c_str(), e.hasAttr ? &st : nullptr, static_cast<off_t>(i + 1), how) != 0) break;
  }
  return 0;
}

int opOpendir(const char* path, fuse_file_info* fi) {
  auto d = std::make_unique<DirStream>();
  int r = serve([&](FileSystem& fs) { return fs.Opendir(str(path), &d->fh); });
  if (r == 0) fi->fh = reinterpret_cast<uint64_t>(d.release());
  return r;
}

int opReleasedir(const char* path, fuse_file_info* fi) {
  std::unique_ptr<DirStream> d(dirStream(fi));
  uint64_t h = d ? d->fh : kNoHandle;
  return serve([&](FileSystem& fs) { return fs.Releasedir(str(path), h); });
}

int opFsyncdir(const char* path, int datasync, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) { return fs.Fsyncdir(str(path), datasync != 0, dirFh(fi)); });
}

int opOpen(const char* path, fuse_file_info* fi) {
  // Nothing to flush on a handle that cannot write.
  if ((fi->flags & O_ACCMODE) == O_RDONLY) fi->noflush = 1;
  return serve([&](FileSystem& fs) {
    int r = fs.Open(str(path), fi->flags, &fi->fh);
    if (r == 0 && fi->fh != kNoHandle) writes().Opened(str(path), fi->fh, fs.Node(str(path), fi->fh));
    return r;
  });
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), kNoHandle);  // creating empties a file that is there
    int r = fs.Create(str(path), fi->flags, mode, &fi->fh);
    if (r == 0) writes().Changed();
    if (r == 0 && fi->fh != kNoHandle) writes().Opened(str(path), fi->fh, fs.Node(str(path), fi->fh));
    return r;
  });
}

int opRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));  // every write answered before, on any handle
    return fs.Read(str(path), buf, size, off, fh(fi));
  });
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    if (fh(fi) == kNoHandle) return fs.Write(str(path), buf, size, off, kNoHandle);
    return writes().Write(str(path), buf, size, off, fh(fi));
  });
}

// Flush (every close) and fsync answer once the writes before them are
// done, with the error of one that failed. Where the file system has
// nothing more to do for them, that is the whole answer: telling the kernel
// "not supported" would make it stop asking, and errors would no longer
// reach close.
int settled(int err, int more) {
  if (err != 0) return err;
  return more == -ENOSYS ? 0 : more;
}

int opFlush(const char* path, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    int err = writes().Flush(fh(fi));
    return settled(err, err != 0 ? 0 : fs.Flush(str(path), fh(fi)));
  });
}

// fsync: this description's queued writes first, and its error; then the
// file system's own part.
int opFsync(const char* path, int datasync, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    int err = writes().Fsync(fh(fi));
    return settled(err, err != 0 ? 0 : fs.Fsync(str(path), datasync != 0, fh(fi)));
  });
}

// The kernel ignores what release answers; every error has been reported
// by flush, or logged when it came later.
int opRelease(const char* path, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Close(fh(fi));
    return fs.Release(str(path), fh(fi));
  });
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));
    int r = fs.Truncate(str(path), size, fh(fi));
    writes().Changed();
    return r;
  });
}

int opStatfs(const char* path, struct statvfs* st) {
  // Unmount's wake-up call (see there) needs no answer from the owner.
  if (*session()->stopping) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    return 0;
  }
  return serve([&](FileSystem& fs) { return fs.Statfs(str(path), st); });
}

int opMkdir(const char* path, mode_t mode) {
  return serve([&](FileSystem& fs) { return fs.Mkdir(str(path), mode); });
}

int opMknod(const char* path, mode_t mode, dev_t dev) {
  return serve([&](FileSystem& fs) { return fs.Mknod(str(path), mode, dev); });
}

int opUnlink(const char* path) {
  return serve([&](FileSystem& fs) {
    int r = fs.Unlink(str(path));
    if (r == 0) writes().Unlinked(str(path));
    writes().Changed();
    return r;
  });
}

int opRmdir(const char* path) {
  return serve([&](FileSystem& fs) { return fs.Rmdir(str(path)); });
}

int opRename(const char* from, const char* to, unsigned int flags) {
  // RENAME_NOREPLACE and RENAME_EXCHANGE cannot be kept; callers fall back.
  if (flags != 0) return -EINVAL;
  return serve([&](FileSystem& fs) {
    // Writes queued under the old names land before the names change.
    writes().WaitTree(str(from));
    writes().WaitTree(str(to));
    int r = fs.Rename(str(from), str(to));
    if (r == 0) writes().Renamed(str(from), str(to));
    writes().Changed();
    return r;
  });
}

int opLink(const char* from, const char* to) {
  return serve([&](FileSystem& fs) { return fs.Link(str(from), str(to)); });
}

int opSymlink(const char* target, const char* path) {
  return serve([&](FileSystem& fs) { return fs.Symlink(str(target), str(path)); });
}

int opReadlink(const char* path, char* buf, size_t size) {
  return serve([&](FileSystem& fs) { return fs.Readlink(str(path), buf, size); });
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));
    return fs.Chmod(str(path), mode, fh(fi));
  });
}

int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));
    return fs.Chown(str(path), uid, gid, fh(fi));
  });
}

int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return serve([&](FileSystem& fs) {
    writes().Wait(str(path), fh(fi));
    return fs.Utimens(str(path), tv, fh(fi));
  });
}

int opAccess(const char* path, int mask) {
  return serve([&](FileSystem& fs) { return fs.Access(str(path), mask); });
}

int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return serve([&](FileSystem& fs) { return fs.Setxattr(str(path), str(name), value, size, flags); });
}

int opGetxattr(const char* path, const char* name, char* value, size_t size) {
  return serve([&](FileSystem& fs) { return fs.Getxattr(str(path), str(name), value, size); });
}

int opListxattr(const char* path, char* list, size_t size) {
  return serve([&](FileSystem& fs) { return fs.Listxattr(str(path), list, size); });
}

int opRemovexattr(const char* path, const char* name) {
  return serve([&](FileSystem& fs) { return fs.Removexattr(str(path), str(name)); });
}

fuse_operations makeOps() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.opendir = opOpendir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.truncate = opTruncate;
  ops.statfs = opStatfs;
  ops.mkdir = opMkdir;
  ops.mknod = opMknod;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.link = opLink;
  ops.symlink = opSymlink;
  ops.readlink = opReadlink;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.utimens = opUtimens;
  ops.access = opAccess;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  return ops;
}

}  // namespace

bool CallerIds(uid_t* uid, gid_t* gid) {
  const Lib* lib = loaded.load();
  if (!inRequest || lib == nullptr) return false;
  fuse_context* c = lib->get_context();
  if (c == nullptr) return false;
  *uid = c->uid;
  *gid = c->gid;
  return true;
}

Status Host::Mount(const std::string& mountpoint, const std::vector<std::string>& options) {
  auto lib = LoadLib();
  if (!lib.ok()) return lib.status();
  loaded.store(*lib);
  auto folder = MountFolder(mountpoint, options);
  bool created = false;
  FolderClaim claim;  // until the mount is in place
  Result<std::string> path =
      folder.ok() ? PrepareFolder(*folder, &created, &claim) : Result<std::string>(folder.status());
  if (!path.ok()) return path.status();
  auto dropFolder = [&] {
    if (created) ::rmdir(path->c_str());
  };

  static const fuse_operations ops = makeOps();
  char prog[] = "kelpa-agent", o[] = "-o", opts[] = "fsname=kelpa,subtype=kelpa";
  char* argv[] = {prog, o, opts, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  // Outlives the loop: an unmount carries out what is queued first.
  auto writes = std::make_shared<WriteBehind>(fs_, kWriters, kWriteWindow, kWritePieces);
  Session sess;
  sess.fs = fs_;
  sess.writes = writes.get();
  sess.stopping = &stopping_;
  struct ::fuse* f = (*lib)->new_31(&args, &ops, sizeof ops, &sess);
  if (args.allocated && (*lib)->opt_free_args != nullptr) (*lib)->opt_free_args(&args);
  if (f == nullptr) {
    dropFolder();
    return Status::Error("fuse: cannot set up the file system");
  }
  if ((*lib)->mount(f, path->c_str()) != 0) {
    (*lib)->destroy(f);
    dropFolder();
    return Status::Error("fuse: cannot mount " + *path);
  }
  claim.Release();  // from here on the mount table shows the folder as in use
  std::string dev = MountDevice(*path);
  if (!dev.empty()) sess.readahead = "/sys/class/bdi/" + dev + "/read_ahead_kb";
  {
    std::lock_guard<std::mutex> lock(mu_);
    f_ = f;
    writes_ = writes;
    folder_ = *path;
    stopping_ = false;
    unmounted_ = false;
    ended_ = false;
  }
  fuse_loop_config* cfg = (*lib)->loop_cfg_create();
  if (cfg != nullptr && (*lib)->loop_cfg_set_max_threads != nullptr) (*lib)->loop_cfg_set_max_threads(cfg, kLoopThreads);
  (*lib)->loop_mt_312(f, cfg);
  if (cfg != nullptr && (*lib)->loop_cfg_destroy != nullptr) (*lib)->loop_cfg_destroy(cfg);
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f_ = nullptr;
    writes_ = nullptr;
    stopped = unmounted_;
  }
  // A loop that ended without Unmount (unmounted from outside) still owns
  // its mount; after Unmount the folder is already free.
  if (!stopped) (*lib)->unmount(f);
  // Removes what is still kept under hidden names, through the file system.
  (*lib)->destroy(f);
  writes.reset();  // what an unmount from outside left queued is carried out
  dropFolder();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
  return Status::Ok();
}

bool Host::Unmount() {
  std::shared_ptr<WriteBehind> queued;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (f_ == nullptr || unmounted_ || stopping_) return false;
    stopping_ = true;
    queued = writes_;
    folder = folder_;
  }
  const auto deadline = fs_->CallDeadline();
  // Programs were told these writes were done: they go out before the
  // mount does, for as long as one call may take.
  if (queued) queued->Drain(std::chrono::steady_clock::now() + deadline);
  queued.reset();
  const Lib* lib = loaded.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (f_ == nullptr) return true;  // ended from outside meanwhile
    lib->exit(f_);
  }
  // The loop's threads see the exit only once a request wakes one of them;
  // with a file still open the unmount below sends none. This process asks
  // its own mount once, answered without the file system, and never waits
  // on the answer while holding what the loop's end needs.
  struct statvfs vs;
  (void)::statvfs(folder.c_str(), &vs);
  std::unique_lock<std::mutex> lock(mu_);
  if (f_ != nullptr && !unmounted_) {
    // Ends the loop of a mount with nothing open, should the wake-up have
    // gone elsewhere (the folder was covered by another mount).
    lib->unmount(f_);
    unmounted_ = true;
  }
  // Calls in flight end by their own deadlines; the last close of hidden
  // files still reaches the file system.
  ended_cv_.wait_for(lock, 2 * deadline, [&] { return ended_; });
  return true;
}

}  // namespace kelpa::platform::fuse
