#include "platform/fuse/writebehind.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fuse/host.h"
#include "platform/logger/logger.h"

namespace kelpa::platform::fuse {

namespace {

// Small writes that follow each other are sent together up to this size
// (the largest write the kernel hands over).
constexpr size_t kJoined = 1 << 20;

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

WriteBehind::WriteBehind(FileSystem* fs, int workers, size_t window, size_t pieces)
    : fs_(fs), window_(window), pieces_(pieces) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back(&WriteBehind::Work, this);
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
}

WriteBehind::File& WriteBehind::FileAt(const std::string& path) {
  auto [it, added] = files_.try_emplace(path);
  if (added) it->second.path = path;
  return it->second;
}

WriteBehind::Handle& WriteBehind::HandleOf(const std::string& path, uint64_t fh) {
  Handle& h = handles_[fh];
  if (h.file == nullptr) {
    h.file = &FileAt(path);
    h.file->handles++;
    if (h.opens == 0) h.opens = 1;
  }
  return h;
}

void WriteBehind::Forget(File* f) {
  if (f->handles > 0 || !f->outstanding.empty()) return;
  // Listings read before may not know what became of a file written to;
  // a file only opened changes nothing.
  if (f->touched != 0) forgotten_ = ++tick_;
  files_.erase(f->path);
}

void WriteBehind::Opened(const std::string& path, uint64_t fh) {
  std::lock_guard<std::mutex> l(mu_);
  Handle& h = handles_[fh];
  if (h.file == nullptr) {
    h.file = &FileAt(path);
    h.file->handles++;
  }
  h.opens++;
}

bool WriteBehind::Done(const File& f, uint64_t mark) const {
  return f.outstanding.empty() || *f.outstanding.begin() > mark;
}

int WriteBehind::Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (size == 0) return 0;
  const int64_t end = offset + static_cast<int64_t>(size);
  std::unique_lock<std::mutex> l(mu_);
  Handle& h = HandleOf(path, fh);
  File& f = *h.file;
  auto overlaps = [&] {
    auto it = f.ranges.lower_bound(end);
    return it != f.ranges.begin() && std::prev(it)->second > offset;
  };
  cv_.wait(l, [&] {
    return stopping_ || h.error != 0 || (bytes_ < window_ && count_ < pieces_ && !overlaps());
  });
  if (h.error != 0) return h.error;
  if (stopping_) return -EIO;
  ++tick_;
  f.touched = tick_;
  bytes_ += size;
  // Right after the last one queued for this handle: sent with it.
  if (h.confirmed && !f.queued.empty()) {
    Piece& last = f.queued.back();
    if (last.fh == fh && last.answered && last.offset + static_cast<int64_t>(last.data.size()) == offset &&
        last.data.size() + size <= kJoined) {
      last.data.append(buf, size);
      f.ranges[last.offset] = end;
      return static_cast<int>(size);
    }
  }
  const uint64_t seq = ++issued_;
  f.queued.push_back({seq, path, std::string(buf, size), offset, fh, h.confirmed});
  f.outstanding.insert(seq);
  f.ranges[offset] = end;
  outstanding_.insert(seq);
  count_++;
  if (!f.ready) {
    f.ready = true;
    ready_.push_back(&f);
  }
  cv_.notify_all();
  if (h.confirmed) return static_cast<int>(size);
  cv_.wait(l, [&] { return results_.count(seq) > 0; });
  int err = results_[seq];
  results_.erase(seq);
  if (err != 0) return err;
  h.confirmed = true;
  return static_cast<int>(size);
}

void WriteBehind::Wait(const std::string& path) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  cv_.wait(l, [&] {
    auto it = files_.find(path);
    return it == files_.end() || Done(it->second, mark);
  });
}

void WriteBehind::WaitTree(const std::string& path) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  cv_.wait(l, [&] {
    auto it = files_.find(path);
    if (it != files_.end() && !Done(it->second, mark)) return false;
    // Names below it sort together after path + "/".
    for (it = files_.lower_bound(path + "/"); it != files_.end() && below(it->first, path); ++it) {
      if (!Done(it->second, mark)) return false;
    }
    return true;
  });
}

int WriteBehind::Report(const std::string& path, uint64_t fh, bool clear) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  auto fileOf = [&]() -> File* {
    auto h = handles_.find(fh);
    if (h != handles_.end() && h->second.file != nullptr) return h->second.file;
    auto it = files_.find(path);
    return it != files_.end() ? &it->second : nullptr;
  };
  cv_.wait(l, [&] {
    File* f = fileOf();
    return f == nullptr || Done(*f, mark);
  });
  File* f = fileOf();
  if (f == nullptr) return 0;
  int err = f->error;
  f->error = 0;  // reported: a file opened later starts afresh
  auto h = handles_.find(fh);
  if (h != handles_.end() && h->second.error != 0) {
    err = h->second.error;
    if (clear) h->second.error = 0;
  }
  return err;
}

int WriteBehind::Flush(const std::string& path, uint64_t fh) { return Report(path, fh, false); }

int WriteBehind::Fsync(const std::string& path, uint64_t fh) { return Report(path, fh, true); }

void WriteBehind::Close(const std::string& path, uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return;
  File* f = it->second.file;
  const uint64_t mark = issued_;
  cv_.wait(l, [&] { return Done(*f, mark); });
  it = handles_.find(fh);
  if (it == handles_.end() || --it->second.opens > 0) return;
  handles_.erase(it);
  f->handles--;
  Forget(f);
}

void WriteBehind::Rekey(File* f, const std::string& path) {
  auto node = files_.extract(f->path);
  node.key() = path;
  f->path = path;
  files_.insert(std::move(node));
}

void WriteBehind::Unlinked(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  // Its open handles still write to it, but a new file of that name is
  // another file. '\n' never begins a path.
  Rekey(&it->second, "\nunlinked " + std::to_string(++unlinked_) + " " + path);
}

void WriteBehind::Renamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<File*> moved, replaced;
  for (auto& [path, f] : files_) {
    if (path == from || below(path, from)) moved.push_back(&f);
    if (path == to || below(path, to)) replaced.push_back(&f);
  }
  for (File* f : replaced) Rekey(f, "\nunlinked " + std::to_string(++unlinked_) + " " + f->path);
  for (File* f : moved) Rekey(f, to + f->path.substr(from.size()));
}

uint64_t WriteBehind::Mark() {
  std::lock_guard<std::mutex> l(mu_);
  return tick_;
}

bool WriteBehind::Unchanged(const std::string& path, uint64_t mark) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return forgotten_ <= mark;
  return it->second.outstanding.empty() && it->second.touched <= mark;
}

void WriteBehind::Drain() {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  cv_.wait(l, [&] { return outstanding_.empty() || *outstanding_.begin() > mark; });
}

void WriteBehind::Finish(File* f, const Piece& p, int err) {
  ++tick_;
  f->touched = tick_;
  f->outstanding.erase(p.seq);
  f->ranges.erase(p.offset);
  outstanding_.erase(p.seq);
  bytes_ -= p.data.size();
  count_--;
  if (!p.answered) {
    // The writer hears of it itself.
    results_[p.seq] = err;
  } else if (err != 0) {
    if (f->error == 0) {
      Log("fuse: writing " + p.path + " failed (" + std::strerror(-err) + "); " + std::to_string(p.data.size()) +
          " bytes at offset " + std::to_string(p.offset) + " are not in the file");
    }
    f->error = err;
    for (auto& [fh, h] : handles_) {
      if (h.file == f && h.error == 0) h.error = err;
    }
  }
  Forget(f);
  cv_.notify_all();
}

void WriteBehind::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping, and nothing left
    File* f = ready_.front();
    ready_.pop_front();
    Piece p = std::move(f->queued.front());
    f->queued.pop_front();
    if (!f->queued.empty()) {
      ready_.push_back(f);  // its next piece after the other files' turns
    } else {
      f->ready = false;
    }
    l.unlock();
    int r;
    try {
      r = fs_->Write(p.path, p.data.data(), p.data.size(), p.offset, p.fh);
    } catch (...) {
      r = -EIO;
    }
    // A short write cannot be handed back any more: the writer was told
    // everything was taken.
    int err = r < 0 ? r : (static_cast<size_t>(r) < p.data.size() ? -EIO : 0);
    l.lock();
    Finish(f, p, err);
  }
}

}  // namespace kelpa::platform::fuse
