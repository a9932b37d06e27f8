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
    work_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
}

WriteBehind::File& WriteBehind::FileAt(const std::string& path, uint64_t node) {
  File* f = nullptr;
  if (node != 0) {
    auto it = nodes_.find(node);
    if (it != nodes_.end()) f = it->second;
  }
  if (f == nullptr) {
    auto it = named_.find(path);
    if (it != named_.end()) f = it->second;
  }
  if (f == nullptr) {
    const uint64_t id = ++ids_;
    f = &files_[id];
    f->id = id;
  }
  if (!path.empty() && named_.emplace(path, f).second) f->names.insert(path);
  if (node != 0 && f->node == 0 && nodes_.emplace(node, f).second) f->node = node;
  return *f;
}

WriteBehind::Handle& WriteBehind::HandleOf(const std::string& path, uint64_t fh) {
  Handle& h = handles_[fh];
  if (h.file == nullptr) {
    h.file = &FileAt(path, 0);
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
  for (const std::string& n : f->names) named_.erase(n);
  if (f->node != 0) nodes_.erase(f->node);
  files_.erase(f->id);
}

void WriteBehind::Opened(const std::string& path, uint64_t fh, uint64_t node) {
  std::lock_guard<std::mutex> l(mu_);
  Handle& h = handles_[fh];
  if (h.file == nullptr) {
    h.file = &FileAt(path, node);
    h.file->handles++;
  }
  h.opens++;
}

bool WriteBehind::Done(uint64_t id, uint64_t mark) const {
  auto it = files_.find(id);
  return it == files_.end() || it->second.outstanding.empty() || *it->second.outstanding.begin() > mark;
}

// The record may be dropped while it is waited for: it is looked up anew.
void WriteBehind::WaitFor(std::unique_lock<std::mutex>& l, const File* f) {
  if (f == nullptr) return;
  const uint64_t id = f->id, mark = issued_;
  cv_.wait(l, [&] { return Done(id, mark); });
}

int WriteBehind::Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) {
  if (size == 0) return 0;
  const int64_t end = offset + static_cast<int64_t>(size);
  // Copied before the lock, which the workers need to hand in what they did.
  std::string data(buf, size);
  std::unique_lock<std::mutex> l(mu_);
  Handle& h = HandleOf(path, fh);
  File& f = *h.file;
  h.wrote = true;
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
      last.data.append(data);
      f.ranges[last.offset] = end;
      return static_cast<int>(size);
    }
  }
  const uint64_t seq = ++issued_;
  std::string name = !path.empty() || f.names.empty() ? path : *f.names.begin();
  f.queued.push_back({seq, std::move(name), std::move(data), offset, fh, h.confirmed});
  f.outstanding.insert(seq);
  f.ranges[offset] = end;
  outstanding_.insert(seq);
  count_++;
  if (!f.ready) {
    f.ready = true;
    ready_.push_back(&f);
  }
  // One worker is enough for one piece; waking them all costs each a trip.
  work_.notify_one();
  if (h.confirmed) return static_cast<int>(size);
  cv_.wait(l, [&] { return results_.count(seq) > 0; });
  int err = results_[seq];
  results_.erase(seq);
  if (err != 0) return err;
  h.confirmed = true;
  return static_cast<int>(size);
}

void WriteBehind::Wait(const std::string& path, uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto h = handles_.find(fh);
  if (h != handles_.end()) return WaitFor(l, h->second.file);
  auto it = named_.find(path);
  if (it != named_.end()) WaitFor(l, it->second);
}

bool WriteBehind::WaitNode(uint64_t node, uint64_t mark) {
  if (node == 0) return false;
  std::unique_lock<std::mutex> l(mu_);
  auto it = nodes_.find(node);
  // A record written to and dropped since may have been this file's.
  if (it == nodes_.end()) return forgotten_ > mark;
  File* f = it->second;
  // A write that landed while the caller read is as new as one queued.
  const bool written = f->touched > mark || !f->outstanding.empty();
  WaitFor(l, f);
  return written;
}

void WriteBehind::WaitTree(const std::string& path) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  // Names below path sort together after path + "/".
  std::vector<uint64_t> ids;
  auto it = named_.find(path);
  if (it != named_.end()) ids.push_back(it->second->id);
  for (it = named_.lower_bound(path + "/"); it != named_.end() && below(it->first, path); ++it)
    ids.push_back(it->second->id);
  cv_.wait(l, [&] {
    for (uint64_t id : ids) {
      if (!Done(id, mark)) return false;
    }
    return true;
  });
}

int WriteBehind::Report(uint64_t fh, bool clear) {
  std::unique_lock<std::mutex> l(mu_);
  auto h = handles_.find(fh);
  if (h == handles_.end()) return 0;
  WaitFor(l, h->second.file);
  h = handles_.find(fh);
  if (h == handles_.end()) return 0;
  int err = h->second.error;
  if (clear) h->second.error = 0;
  return err;
}

int WriteBehind::Flush(uint64_t fh) { return Report(fh, false); }

int WriteBehind::Fsync(uint64_t fh) { return Report(fh, true); }

void WriteBehind::Close(uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return;
  File* f = it->second.file;
  WaitFor(l, f);
  it = handles_.find(fh);
  if (it == handles_.end() || --it->second.opens > 0) return;
  handles_.erase(it);
  f->handles--;
  Forget(f);
}

void WriteBehind::Unname(const std::string& name) {
  auto it = named_.find(name);
  if (it == named_.end()) return;
  it->second->names.erase(name);
  named_.erase(it);
}

void WriteBehind::Unlinked(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // Its open handles still write to it, but a new file of that name is
  // another file.
  Unname(path);
}

void WriteBehind::Renamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::pair<std::string, File*>> moved;
  std::vector<std::string> replaced;
  for (auto& [name, f] : named_) {
    if (name == from || below(name, from)) moved.emplace_back(name, f);
    if (name == to || below(name, to)) replaced.push_back(name);
  }
  for (const std::string& n : replaced) Unname(n);
  for (auto& [name, f] : moved) {
    Unname(name);
    std::string now = to + name.substr(from.size());
    if (named_.emplace(now, f).second) f->names.insert(now);
  }
}

void WriteBehind::Changed() {
  std::lock_guard<std::mutex> l(mu_);
  changed_ = ++tick_;
}

uint64_t WriteBehind::Mark() {
  std::lock_guard<std::mutex> l(mu_);
  return tick_;
}

bool WriteBehind::Unchanged(const std::string& path, uint64_t node, uint64_t mark) {
  std::lock_guard<std::mutex> l(mu_);
  if (changed_ > mark) return false;
  auto fresh = [&](const File* f) { return f->outstanding.empty() && f->touched <= mark; };
  if (node != 0) {
    auto n = nodes_.find(node);
    if (n != nodes_.end() && !fresh(n->second)) return false;
  }
  auto it = named_.find(path);
  if (it == named_.end()) return forgotten_ <= mark;
  return fresh(it->second);
}

bool WriteBehind::Drain(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  auto done = [&] { return outstanding_.empty() || *outstanding_.begin() > mark; };
  if (cv_.wait_until(l, until, done)) return true;
  // Out of time: what no worker has taken yet is not carried out.
  while (!ready_.empty()) {
    File* f = ready_.front();
    ready_.pop_front();
    f->ready = false;
    std::deque<Piece> left = std::move(f->queued);
    f->queued.clear();
    // The last one may drop the record.
    for (const Piece& p : left) Finish(f, p, -EIO);
  }
  return false;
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
    if (!f->logged) {
      f->logged = true;
      std::string name = p.path;
      if (f->names.empty() || HiddenName(*f->names.begin())) {
        name += " (unlinked since)";
      } else if (*f->names.begin() != p.path) {
        name += " (now " + *f->names.begin() + ")";
      }
      Log("fuse: writing " + name + " failed (" + std::strerror(-err) + "); " +
          std::to_string(p.data.size()) + " bytes at offset " + std::to_string(p.offset) + " are not in the file");
    }
    for (auto& [fh, h] : handles_) {
      if (h.file == f && h.wrote && h.error == 0) h.error = err;
    }
  }
  Forget(f);
  cv_.notify_all();
}

void WriteBehind::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stopping_ || !ready_.empty(); });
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
    if (!ready_.empty()) work_.notify_one();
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
