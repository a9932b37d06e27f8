/*
 * Serves and dials local named pipes as Unix stream sockets in a private folder. A pipe name, with
 * kPipePrefix stripped when present, becomes a socket file under PipeDir(). Listen takes the name
 * over only when no process answers on it, working under a lock file shared by all processes. It
 * records the socket file's device and inode so that Close removes only its own file. Accept waits
 * on the socket and on a wake pipe that Close writes to, and hands out PipeConn objects only for
 * peers of the same user; DialPipe connects as a client.
 */
#include "platform/localpipe/localpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/configdir/configdir.h"
#include "platform/logger/logger.h"

namespace kelpa::platform {

namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Failures of accept that pass once something is given back.
bool Short(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
// How long Accept sleeps after a shortage before it tries again; a write to the wake pipe cuts the
// sleep short.
constexpr int kShortWaitMs = 100;
// At most one log line per interval while a shortage lasts, however often accept fails.
constexpr auto kShortLogEvery = std::chrono::seconds(10);

// The pipe folder must be ours and private, or someone else could plant a
// socket we would talk to.
Status EnsurePipeDir(const std::string& dir) {
  Status s = MakeDirs(dir, 0700);
  if (!s.ok()) return s;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Status::Error(Errno("stat " + dir));
  // lstat does not follow links, so a symlink standing in for the folder is not a directory and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return Status::Error("pipe folder " + dir + " does not belong to the current user");
  // Only the permission bits are tightened: an existing folder at 0755 becomes 0700.
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return Status::Error(Errno("chmod " + dir));
  return Status::Ok();
}

Result<sockaddr_un> Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must also hold the terminating null, which is copied with the path, so a path of
  // sizeof(sun_path) bytes or more is refused.
  if (path.size() >= sizeof a.sun_path) return Status::Error("pipe path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Serialises taking over and removing socket paths between processes: an
// exclusive lock on one file in the pipe folder.
class PathLock {
 public:
  explicit PathLock(const std::string& path)
      : fd_(open(JoinPath(DirName(path), ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // flock is retried only on EINTR; if the lock file could not be opened, fd_ stays below 0
      // and no lock is taken.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as the object.
  ~PathLock() {
    if (fd_ >= 0) close(fd_);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string PipeSocketPath(const std::string& pipe_name) {
  std::string name = pipe_name;
  std::string prefix = kPipePrefix;
  // Only a leading prefix is removed: kPipePrefix + "agent" maps to PipeDir()/agent, and a name
  // without the prefix is used as it stands.
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  return JoinPath(PipeDir(), name);
}

PipeConn::~PipeConn() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> PipeConn::Read(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n > 0) return static_cast<size_t>(n);
    // A read of 0 bytes means the peer closed its end; it is reported as Eof, not as an error.
    if (n == 0) return Status::Eof();
    if (errno == EINTR) continue;
    return Status::Error(Errno("read pipe"));
  }
}

Status PipeConn::WriteAll(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. Partial sends advance p and loop until len reaches 0.
    ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(Errno("write pipe"));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

void PipeConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

PipeListener::PipeListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  // If the pipe cannot be made, both ends are -1; poll ignores negative descriptors, so Close then
  // cannot wake Accept.
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

PipeListener::~PipeListener() {
  Close();
  if (fd_ >= 0) close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(const std::string& pipe_name) {
  std::string path = PipeSocketPath(pipe_name);
  Status s = EnsurePipeDir(DirName(path));
  if (!s.ok()) return s;
  auto addr = Addr(path);
  if (!addr.ok()) return addr.status();
  // The lock spans the probe, the unlink and the bind, so two processes cannot both judge a socket
  // dead and each bind their own.
  PathLock lock(path);
  // A socket that answers belongs to a live process, perhaps an agent of
  // another profile; only one that nobody serves any more is replaced.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return Status::Error(Errno("socket"));
  // A successful connect means a listener is there; a missing or refusing socket counts as
  // nobody's.
  bool live = connect(probe, reinterpret_cast<sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0;
  close(probe);
  if (live) return Status(Code::kAlreadyExists, "listen " + path + ": the pipe is served by another process");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(Errno("socket"));
  // Removes any stale socket file, since bind fails while a file occupies the path.
  unlink(path.c_str());
  // With umask 0177, bind creates the socket as 0600, so no other user can connect before the
  // chmod.
  mode_t old = umask(0177);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(sockaddr_un));
  umask(old);
  struct stat st;
  // The stat records the new socket file's identity for Close.
  if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0 || stat(path.c_str(), &st) != 0) {
    std::string e = Errno("listen " + path);
    close(fd);
    return Status::Error(e);
  }
  auto l = std::unique_ptr<PipeListener>(new PipeListener(fd, path));
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  return l;
}

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Status::Error(Errno("accept"));
    }
    // Close is checked before accepting, so a connection still pending when Close ran is not
    // handed out.
    if (p[1].revents != 0 || closed_) return Status::Error("accept: listener closed");
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // ECONNABORTED means the client left before it was accepted; the loop waits for the next
      // one.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (!Short(errno)) return Status::Error(Errno("accept"));
      // Out of descriptors or memory: the client waits in the backlog
      // until some are given back; the UI must not lose its agent to it.
      auto now = std::chrono::steady_clock::now();
      if (now - last_short_log_ >= kShortLogEvery) {
        last_short_log_ = now;
        platform::Log(Errno("pipe: accept") + "; waiting");
      }
      pollfd w{wake_[0], POLLIN, 0};
      (void)poll(&w, 1, kShortWaitMs);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Connections from processes of other users, or whose credentials cannot be read, are dropped,
    // and the wait goes on.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(c);
      continue;
    }
    return std::make_unique<PipeConn>(c);
  }
}

void PipeListener::Close() {
  // The destructor also calls Close, so only the first call writes the wake byte and unlinks.
  if (closed_) return;
  closed_ = true;
  if (wake_[1] >= 0) {
    // Nothing reads the wake pipe, so after one byte it stays readable and every later Accept
    // returns at once.
    char b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  // Another process may have taken the name over since; its socket stays.
  PathLock lock(path_);
  struct stat st;
  // The socket file is unlinked only while its device and inode still match the ones Listen
  // recorded.
  if (stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
}

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& pipe_name) {
  std::string path = PipeSocketPath(pipe_name);
  auto addr = Addr(path);
  if (!addr.ok()) return addr.status();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(Errno("socket"));
  if (connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    std::string e = Errno("open pipe " + pipe_name);
    close(fd);
    // ENOENT (no socket file) and ECONNREFUSED (a file left by a dead listener) both mean nobody
    // serves the pipe; any other failure is reported as unavailable.
    return Status(errno == ENOENT || errno == ECONNREFUSED ? Code::kNotFound : Code::kUnavailable, e);
  }
  return std::make_unique<PipeConn>(fd);
}

}  // namespace kelpa::platform
