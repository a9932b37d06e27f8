// Puts what friends write on this disk behind them. A file that has taken
// some megabytes since it was last synced is queued, and one thread syncs
// the queued files one at a time, never holding up a call: an fsync at the
// end of a large write then waits only for its last part, and a crash of
// this machine loses little of what friends were told was written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kelpa::localfs {

// Written between two syncs of a file before it is synced behind its writer.
inline constexpr size_t kSyncEvery = 32 << 20;

// An open file that may be synced behind its writers.
struct SyncedFile {
  explicit SyncedFile(int fd) : fd(fd) {}
  const int fd;
  // fsync (fdatasync with datasync) now: 0 or an errno. A sync that failed
  // behind the writer is reported here: the kernel tells only the first
  // sync after a failed write-back, and that was not the writer's.
  int Sync(bool datasync);

  std::mutex mu;  // one sync of the file at a time; over error
  int error = 0;  // of a sync behind the writer, for the next Sync
  std::atomic<size_t> unsynced{0};
  std::atomic<bool> queued{false};
};

class Flusher {
 public:
  explicit Flusher(size_t every = kSyncEvery) : every_(every) {}
  // Syncs in progress end; the files still queued are left to the system.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // n bytes were written to f. Each file is queued at most once, so the
  // queue holds no more than the files open.
  void Wrote(std::shared_ptr<SyncedFile> f, size_t n);

 private:
  void Run();

  const size_t every_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SyncedFile>> due_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first file due
};

}  // namespace kelpa::localfs
