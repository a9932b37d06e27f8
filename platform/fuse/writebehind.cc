#include "platform/fuse/writebehind.h"

#include <cerrno>
#include <utility>

#include "platform/fuse/host.h"

namespace kelpa::platform::fuse {

WriteBehind::WriteBehind(FileSystem* fs, int workers, size_t window) : fs_(fs), window_(window) {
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

bool WriteBehind::Overlaps(const Handle& h, int64_t begin, int64_t end) const {
  for (const auto& [seq, r] : h.ranges) {
    if (r.first < end && begin < r.second) return true;
  }
  return false;
}

int WriteBehind::Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh) {
  const int64_t end = offset + static_cast<int64_t>(size);
  std::unique_lock<std::mutex> l(mu_);
  Handle& h = handles_[fh];
  // Overlapping writes land in their order; a full window holds the writer.
  cv_.wait(l, [&] { return stopping_ || h.error != 0 || (bytes_ < window_ && !Overlaps(h, offset, end)); });
  if (h.error != 0) return std::exchange(h.error, 0);
  if (stopping_) return -EIO;
  uint64_t seq = ++issued_;
  queue_.push_back({seq, path, std::string(buf, size), offset, fh});
  h.inFlight++;
  h.ranges[seq] = {offset, end};
  outstanding_.insert(seq);
  bytes_ += size;
  cv_.notify_all();
  return static_cast<int>(size);
}

void WriteBehind::Wait(uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return;
  Handle& h = it->second;
  cv_.wait(l, [&] { return h.inFlight == 0; });
}

int WriteBehind::Settle(uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return 0;
  Handle& h = it->second;
  cv_.wait(l, [&] { return h.inFlight == 0; });
  return std::exchange(h.error, 0);
}

int WriteBehind::Close(uint64_t fh) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = handles_.find(fh);
  if (it == handles_.end()) return 0;
  cv_.wait(l, [&] { return it->second.inFlight == 0; });
  int err = it->second.error;
  handles_.erase(it);
  return err;
}

void WriteBehind::Barrier() {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t mark = issued_;
  cv_.wait(l, [&] { return outstanding_.empty() || *outstanding_.begin() > mark; });
}

void WriteBehind::Work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    Piece p = std::move(queue_.front());
    queue_.pop_front();
    int err = 0;
    if (stopping_) {
      err = -EIO;  // the mount is going away
    } else {
      l.unlock();
      int r;
      try {
        r = fs_->Write(p.path, p.data.data(), p.data.size(), p.offset, p.fh);
      } catch (...) {
        r = -EIO;
      }
      // A short write cannot be handed back any more: the writer was told
      // everything was taken.
      err = r < 0 ? r : (static_cast<size_t>(r) < p.data.size() ? -EIO : 0);
      l.lock();
    }
    Handle& h = handles_[p.fh];
    if (err != 0 && h.error == 0) h.error = err;
    h.inFlight--;
    h.ranges.erase(p.seq);
    outstanding_.erase(p.seq);
    bytes_ -= p.data.size();
    cv_.notify_all();
  }
}

}  // namespace kelpa::platform::fuse
