#include "desktop/internal/localfs/hidden.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/internal/localfs/localfs.h"
#include "platform/logger/logger.h"
#include "shared/base/hex.h"
#include "shared/base/hidden.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::localfs {

namespace {

// Record lines: "+ dev ino share path" when a file was hidden, "- ..." when
// it is no longer looked after; share and path in hex, so that any name
// fits on one line. A line cut short by a crash is skipped.
std::string Line(char op, const HiddenFiles::File& f) {
  return std::string(1, op) + " " + std::to_string(f.dev) + " " + std::to_string(f.ino) + " " + Hex(f.share) + " " +
         Hex(f.path) + "\n";
}

bool Unhex(const std::string& h, std::string* out) {
  if (h.size() % 2) return false;
  auto nib = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a << 4 | b));
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Most of the record read at a start: what kRecordBytes of live lines and
// as many again of lines not yet rewritten away take, with room to spare.
constexpr size_t kMaxRead = 4 * HiddenFiles::kRecordBytes;

}  // namespace

HiddenFiles::~HiddenFiles() {
  if (fd_ >= 0) ::close(fd_);
}

size_t HiddenFiles::Keep(const std::string& path, const std::function<bool(const File&)>& remove) {
  std::map<std::tuple<std::string, std::string, uint64_t, uint64_t>, File> left;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t read = 0;
    while (read < kMaxRead && std::getline(in, line)) {
      read += line.size() + 1;
      std::istringstream f(line);
      std::string op, share, rel;
      File file;
      if (!(f >> op >> file.dev >> file.ino >> share >> rel) || !Unhex(share, &file.share) ||
          !Unhex(rel, &file.path) || !MountHiddenName(file.path))
        continue;
      auto key = std::make_tuple(file.share, file.path, file.dev, file.ino);
      if (op == "+")
        left[key] = file;
      else if (op == "-")
        left.erase(key);
    }
  }
  size_t removed = 0;
  for (const auto& [key, f] : left) removed += remove(f) ? 1 : 0;
  if (!left.empty())
    platform::Log("removed " + std::to_string(removed) + (removed == 1 ? " hidden file" : " hidden files") +
                  " left by friends' connections before this start (" + std::to_string(left.size() - removed) +
                  " more gone or another file by then)");
  std::unique_lock<std::mutex> l(mu_);
  {
    std::lock_guard<std::mutex> r(recMu_);
    path_ = path;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Record(l, "");
  return removed;
}

void HiddenFiles::Record(std::unique_lock<std::mutex>& l, const std::string& lines) {
  std::unique_lock<std::mutex> r(recMu_);
  if (path_.empty() || (lines.empty() && fd_ >= 0)) return;
  size_t n = 0;
  for (char c : lines) n += c == '\n';
  // The record holds every line until it is rewritten: once it has grown
  // to twice what it must say (and more than a little), it is, from the
  // list as it is now.
  std::string all;
  const bool rewrite = fd_ < 0 || lines_ + n > 2 * total_ + 1024;
  if (rewrite) {
    for (const auto& [conn, files] : byConn_)
      for (const auto& [key, f] : files) all += Line('+', f);
  }
  // The disk is written without the list's lock, in the order the list
  // changed.
  l.unlock();
  if (!rewrite) {
    lines_ += n;
    if (WriteAll(fd_, lines)) return;
    ::close(fd_);  // the next change rewrites it whole
    fd_ = -1;
    return;
  }
  lines_ = 0;
  for (char c : all) lines_ += c == '\n';
  // Written beside it and renamed over it: a crash leaves the old record or
  // the new one, never half of one.
  if (fd_ >= 0) ::close(fd_);
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && WriteAll(fd, all) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
  fd_ = ok ? ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
  if (fd_ < 0) {
    int err = errno;
    (void)::unlink(tmp.c_str());
    auto now = std::chrono::steady_clock::now();
    if (lastFailed_ == std::chrono::steady_clock::time_point{} || now - lastFailed_ >= std::chrono::minutes(1)) {
      lastFailed_ = now;
      platform::Log("hidden files: cannot write " + path_ + ": " + std::strerror(err) +
                    "; what friends' mounts hide stays after a crash");
    }
  }
}

bool HiddenFiles::Moved(uint64_t conn, const std::string& share, const std::string& from, const std::string& to,
                        const File* hid) {
  std::unique_lock<std::mutex> l(mu_);
  std::string lines;
  auto c = byConn_.find(conn);
  if (c != byConn_.end()) {
    for (const std::string* name : {&from, &to}) {
      auto it = c->second.find({share, *name});
      if (it == c->second.end()) continue;
      std::string line = Line('-', it->second);
      lines += line;
      bytes_ -= line.size();
      total_--;
      c->second.erase(it);
    }
  }
  bool kept = true;
  if (hid) {
    File f = *hid;
    f.conn = conn;
    f.share = share;
    f.path = to;
    std::string line = Line('+', f);
    if (c == byConn_.end()) c = byConn_.emplace(conn, std::map<Key, File>()).first;
    kept = c->second.size() < kPerConn && total_ < kTotal && bytes_ + line.size() <= kRecordBytes;
    if (kept) {
      c->second[{share, to}] = f;
      total_++;
      bytes_ += line.size();
      lines += line;
    }
  }
  if (c != byConn_.end() && c->second.empty()) byConn_.erase(c);
  auto now = std::chrono::steady_clock::now();
  bool say = !kept && (lastFull_ == std::chrono::steady_clock::time_point{} || now - lastFull_ >= std::chrono::minutes(1));
  if (say) lastFull_ = now;
  Record(l, lines);
  if (say)
    platform::Log("rename " + to + ": friends' mounts hid as many files as are remembered; more stay behind if their mount dies");
  return kept;
}

bool HiddenFiles::Holds(uint64_t conn) {
  // Read-only friends' calls all ask; nearly always nobody holds any.
  if (total_ == 0) return false;
  std::lock_guard<std::mutex> l(mu_);
  return byConn_.count(conn) > 0;
}

std::vector<HiddenFiles::File> HiddenFiles::Take(std::unique_lock<std::mutex>& l,
                                                 const std::function<bool(const File&)>& which) {
  std::vector<File> out;
  std::string lines;
  for (auto c = byConn_.begin(); c != byConn_.end();) {
    for (auto it = c->second.begin(); it != c->second.end();) {
      if (!which(it->second)) {
        ++it;
        continue;
      }
      std::string line = Line('-', it->second);
      bytes_ -= line.size();
      total_--;
      out.push_back(std::move(it->second));
      it = c->second.erase(it);
    }
    c = c->second.empty() ? byConn_.erase(c) : std::next(c);
  }
  // Forgotten in the record before they are removed: a crash in between
  // leaves them on disk, never a record that names another file later.
  for (const File& f : out) lines += Line('-', f);
  Record(l, lines);
  return out;
}

std::vector<HiddenFiles::File> HiddenFiles::TakeConn(uint64_t conn) {
  std::unique_lock<std::mutex> l(mu_);
  if (!byConn_.count(conn)) return {};
  return Take(l, [&](const File& f) { return f.conn == conn; });
}

std::vector<HiddenFiles::File> HiddenFiles::TakeShare(uint64_t conn, const std::string& share) {
  std::unique_lock<std::mutex> l(mu_);
  if (!byConn_.count(conn)) return {};
  return Take(l, [&](const File& f) { return f.conn == conn && f.share == share; });
}

std::vector<HiddenFiles::File> HiddenFiles::TakeAccount(const std::string& share, const std::string& account) {
  if (account.empty()) return {};
  std::unique_lock<std::mutex> l(mu_);
  return Take(l, [&](const File& f) { return f.account == account && f.share == share; });
}

// The file service's side: what a connection hid, noted as it hides it and
// removed once nobody else will.

void Server::noteMoved(grpc::ServerContext* ctx, const std::string& share_id, const std::string& from,
                       const std::string& to, const HiddenFiles::File* moved) {
  // Only a bridged connection is ever told to have ended.
  const uint64_t conn = ctx ? tlsutil::PeerConnFromContext(*ctx).id : 0;
  if (conn == 0) return;
  // Only the name the mount itself gives an open file it was told to
  // unlink, and only the file this connection moved there.
  const bool hide = moved != nullptr && MountHiddenName(to);
  HiddenFiles::File f;
  if (hide) {
    f = *moved;
    f.account = accountFor(ctx);
  }
  hiddenFiles.Moved(conn, share_id, from, to, hide ? &f : nullptr);
  // The connection may have ended while the file was being moved, after
  // ConnectionEnded had cleaned up after it: then nobody else will.
  if (hide && tlsutil::PeerConnFromContext(*ctx).id != conn)
    removeHidden(hiddenFiles.TakeConn(conn), "left by a connection that ended");
}

void Server::writeLost(grpc::ServerContext* ctx, const std::string& share_id) {
  const uint64_t conn = ctx ? tlsutil::PeerConnFromContext(*ctx).id : 0;
  if (conn == 0 || !hiddenFiles.Holds(conn)) return;
  // Its mount can no longer remove them at their last close.
  removeHidden(hiddenFiles.TakeShare(conn, share_id), "by a connection that may no longer write there");
}

void Server::GrantLowered(const std::string& share_id, const std::string& account) {
  removeHidden(hiddenFiles.TakeAccount(share_id, account), "by a friend who may no longer write there");
}

size_t Server::KeepHiddenRecord(const std::string& path) {
  return hiddenFiles.Keep(path, [this](const HiddenFiles::File& f) { return removeIfStill(f.share, f.path, f.dev, f.ino); });
}

void Server::removeHidden(const std::vector<HiddenFiles::File>& files, const std::string& why) {
  if (files.empty()) return;
  size_t removed = 0;
  for (const HiddenFiles::File& f : files) removed += removeIfStill(f.share, f.path, f.dev, f.ino) ? 1 : 0;
  std::string line = "removed " + std::to_string(removed) + (removed == 1 ? " hidden file" : " hidden files") + " " + why;
  if (removed < files.size())
    line += " (" + std::to_string(files.size() - removed) + " more gone or another file by then)";
  platform::Log(line);
}

}  // namespace kelpa::localfs
