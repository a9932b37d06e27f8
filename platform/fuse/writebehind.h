// Writes answered as soon as their bytes are copied and carried out behind
// the writer, several at a time, so that a writer never waits for one
// write's round trip before it hands over the next.
//
// Nothing is lost silently: a write that fails is reported on the same
// handle by the next write, by flush (close) and by fsync. Writes to
// overlapping ranges of a handle are carried out in the order they came;
// Wait and Barrier let other operations see every write answered before.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::platform::fuse {

class FileSystem;

class WriteBehind {
 public:
  // workers writes at a time, at most window bytes queued or in flight.
  WriteBehind(FileSystem* fs, int workers, size_t window);
  // Fails what is still queued with -EIO and waits for the writes in flight.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues a copy of buf and answers size, or answers the handle's pending
  // error (taking it) without queuing. Waits while the window is full, and
  // for the handle's writes that overlap this one.
  int Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh);
  // Waits until every write queued on fh so far is done.
  void Wait(uint64_t fh);
  // Wait, then the first error of fh's writes since it was last taken (0
  // when none), taken.
  int Settle(uint64_t fh);
  // Waits until every write queued so far, on any handle, is done.
  void Barrier();
  // Settle, and forgets fh (it is being closed).
  int Close(uint64_t fh);

 private:
  struct Piece {
    uint64_t seq;
    std::string path;
    std::string data;
    int64_t offset;
    uint64_t fh;
  };
  struct Handle {
    int inFlight = 0;  // queued or being written
    int error = 0;
    std::map<uint64_t, std::pair<int64_t, int64_t>> ranges;  // seq -> [begin, end)
  };
  void Work();
  bool Overlaps(const Handle& h, int64_t begin, int64_t end) const;

  FileSystem* fs_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;  // any change below
  std::deque<Piece> queue_;
  std::map<uint64_t, Handle> handles_;
  std::set<uint64_t> outstanding_;  // seqs queued or being written
  uint64_t issued_ = 0;
  size_t bytes_ = 0;  // queued or being written
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpa::platform::fuse
