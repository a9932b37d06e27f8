#include "desktop/internal/localfs/flusher.h"

#include <unistd.h>

#include <cerrno>

namespace kelpa::localfs {

int SyncedFile::Sync(bool datasync) {
  std::lock_guard<std::mutex> lock(mu);
  int err = (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
  int earlier = error;
  error = 0;
  return earlier != 0 ? earlier : err;
}

Flusher::~Flusher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Flusher::Wrote(std::shared_ptr<SyncedFile> f, size_t n) {
  if (f->unsynced.fetch_add(n) + n < every_ || f->queued.exchange(true)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  due_.push_back(std::move(f));
  if (!thread_.joinable()) thread_ = std::thread(&Flusher::Run, this);
  cv_.notify_one();
}

void Flusher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !due_.empty(); });
    if (stopping_) return;
    std::shared_ptr<SyncedFile> f = std::move(due_.front());
    due_.pop_front();
    lock.unlock();
    // What is written from here on counts toward the next sync.
    f->unsynced = 0;
    f->queued = false;
    {
      std::lock_guard<std::mutex> file(f->mu);
      // A file that cannot be synced (EINVAL) says so to its own fsync.
      if (::fdatasync(f->fd) != 0 && errno != EINVAL && f->error == 0) f->error = errno;
    }
    f.reset();  // the last holder closes the file, outside the queue's lock
    lock.lock();
  }
}

}  // namespace kelpa::localfs
