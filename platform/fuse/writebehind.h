// Writes answered as soon as their bytes are copied and carried out behind
// the writer, several at a time, so that a writer never waits for one
// write's round trip before it hands over the next.
//
// What a local disk promises still holds:
// - Nothing is lost silently. A handle's first write is carried out before
//   it is answered, so a file that cannot be written at all fails at once.
//   A later write that fails behind the writer is kept as the error of every
//   handle that wrote to the file: its next writes, every flush (each close,
//   of any duplicate) and fsync report it; only fsync, which a program asks
//   for to learn exactly that, clears it, and only for that handle. A handle
//   that never wrote hears of nothing.
// - Every call waits for the writes to its file answered before it (not for
//   an idle file, nor for other files), so reads and attributes from any
//   handle see them, and overlapping writes land in the order they came.
// - One file's stream of writes holds up nobody else: files take turns on
//   the writers, small writes that follow each other are sent as one, and
//   the queue is bounded in pieces as well as in bytes.
//
// A file is its record, not its name: handles find it by their number,
// whatever it is called by then; names (and, for a file with several
// names, its node) find it for calls without a handle. Renamed and
// Unlinked keep the names in step with the file system's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/base/hidden.h"

namespace kelpa::platform::fuse {

class FileSystem;

class WriteBehind {
 public:
  // workers writes at a time; at most window bytes and pieces writes queued
  // or in flight.
  WriteBehind(FileSystem* fs, int workers, size_t window, size_t pieces);
  // Carries out what is still queued, then ends the workers.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // fh was opened (or created) at path; node, when not 0, is the same for
  // every name of the file.
  void Opened(const std::string& path, uint64_t fh, uint64_t node);
  // Queues a copy of buf and answers size, or answers the handle's error
  // without queuing. The handle's first write (and each one after a write
  // that failed at once) is carried out before it is answered. Waits while
  // the queue is full, and for queued writes to the file that overlap.
  int Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh);
  // Waits until every write queued before the call to the file open as fh
  // (when fh is a handle known here) or else named path is done.
  void Wait(const std::string& path, uint64_t fh);
  // The same for the file of node; whether it was written to since mark
  // (see Mark), so that what was read of it before may be out of date.
  bool WaitNode(uint64_t node, uint64_t mark);
  // Wait for path and every file named below it.
  void WaitTree(const std::string& path);
  // Wait, then the error fh has to report: 0 when none. Flush keeps the
  // handle's error, so that each close of a duplicate reports it; Fsync
  // clears it.
  int Flush(uint64_t fh);
  int Fsync(uint64_t fh);
  // Wait, then forgets fh (it is being closed).
  void Close(uint64_t fh);
  // A rename or unlink done on the file system: the names follow it.
  void Renamed(const std::string& from, const std::string& to);
  void Unlinked(const std::string& path);
  // A size or a name changed otherwise than by a write (truncate, create,
  // rename, unlink): no listing read before holds the latest attributes.
  void Changed();
  // A mark taken before a listing is read; whether the attributes of path
  // (of node, when not 0) in that listing are still the latest.
  uint64_t Mark();
  bool Unchanged(const std::string& path, uint64_t node, uint64_t mark);
  // Waits until every write queued before the call, on any file, is done,
  // or until the time given: what is still queued then is failed (and
  // logged), what is being written ends by its own deadline. False when
  // something had to be failed.
  bool Drain(std::chrono::steady_clock::time_point until);

 private:
  struct Piece {
    uint64_t seq;
    std::string path;  // at queuing; the file system may want it
    std::string data;
    int64_t offset;
    uint64_t fh;
    bool answered;  // false: the writer waits for its result
  };
  struct File {
    uint64_t id = 0;
    uint64_t node = 0;
    std::set<std::string> names;              // its names now; none once unlinked
    std::deque<Piece> queued;                 // not yet taken by a worker
    std::set<uint64_t> outstanding;           // seqs queued or being written
    std::map<int64_t, int64_t> ranges;        // begin -> end of those; never overlapping
    uint64_t touched = 0;                     // tick of its last write queued or done
    bool logged = false;                      // a failure of it was logged
    int handles = 0;                          // open handles on it
    bool ready = false;                       // in ready_
  };
  struct Handle {
    File* file = nullptr;
    int opens = 0;
    int error = 0;
    bool wrote = false;
    bool confirmed = false;  // a write carried out before it was answered went well
  };

  void Work();
  File& FileAt(const std::string& path, uint64_t node);
  Handle& HandleOf(const std::string& path, uint64_t fh);
  void Forget(File* f);
  bool Done(uint64_t id, uint64_t mark) const;
  void WaitFor(std::unique_lock<std::mutex>& l, const File* f);
  void Finish(File* f, const Piece& p, int err);
  void Unname(const std::string& name);
  int Report(uint64_t fh, bool clear);

  FileSystem* fs_;
  const size_t window_, pieces_;
  std::mutex mu_;
  std::condition_variable cv_;    // any change below that callers wait for
  std::condition_variable work_;  // a piece is ready for a worker, or stopping
  std::map<uint64_t, File> files_;  // by id; a record keeps its address
  std::map<std::string, File*> named_;
  std::unordered_map<uint64_t, File*> nodes_;
  std::unordered_map<uint64_t, Handle> handles_;
  std::deque<File*> ready_;       // files with queued pieces, in turn
  std::set<uint64_t> outstanding_;  // every seq queued or being written
  std::map<uint64_t, int> results_;  // of pieces whose writer waits
  uint64_t ids_ = 0;
  uint64_t issued_ = 0;   // last seq
  uint64_t tick_ = 0;     // counts writes queued and done, and other changes
  uint64_t forgotten_ = 0;  // tick when a file record written to was last dropped
  uint64_t changed_ = 0;    // tick of the last change other than a write
  size_t bytes_ = 0, count_ = 0;  // queued or being written
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpa::platform::fuse
