// Writes answered as soon as their bytes are copied and carried out behind
// the writer, several at a time, so that a writer never waits for one
// write's round trip before it hands over the next.
//
// What a local disk promises still holds:
// - Nothing is lost silently. A handle's first write is carried out before
//   it is answered, so a file that cannot be written at all fails at once.
//   A later write that fails behind the writer is kept as the error of the
//   file and of every handle open on it: the next writes, every flush
//   (each close, of any duplicate) and fsync report it; fsync, which a
//   program asks for to learn exactly that, clears it.
// - Every call waits for the writes to its file answered before it (not for
//   an idle file, nor for other files), so reads and attributes from any
//   handle see them, and overlapping writes land in the order they came.
// - One file's stream of writes holds up nobody else: files take turns on
//   the writers, small writes that follow each other are sent as one, and
//   the queue is bounded in pieces as well as in bytes.
//
// Files are known by their paths; Renamed and Unlinked keep the records in
// step with the file system's names.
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
#include <unordered_map>
#include <vector>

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

  // fh was opened (or created) at path.
  void Opened(const std::string& path, uint64_t fh);
  // Queues a copy of buf and answers size, or answers the handle's error
  // without queuing. The handle's first write (and each one after a write
  // that failed at once) is carried out before it is answered. Waits while
  // the queue is full, and for queued writes to the file that overlap.
  int Write(const std::string& path, const char* buf, size_t size, int64_t offset, uint64_t fh);
  // Waits until every write to path queued before the call is done.
  void Wait(const std::string& path);
  // The same for path and every file below it.
  void WaitTree(const std::string& path);
  // Wait, then the error fh (or, for a handle that has none, the file) has
  // to report: 0 when none. Flush keeps the handle's error, so that each
  // close of a duplicate reports it; Fsync clears it.
  int Flush(const std::string& path, uint64_t fh);
  int Fsync(const std::string& path, uint64_t fh);
  // Wait, then forgets fh (it is being closed).
  void Close(const std::string& path, uint64_t fh);
  // A rename or unlink done on the file system: the records follow it.
  void Renamed(const std::string& from, const std::string& to);
  void Unlinked(const std::string& path);
  // A mark taken before a listing is read; whether path's attributes in
  // that listing are still the latest (no write to it in flight then or
  // answered since).
  uint64_t Mark();
  bool Unchanged(const std::string& path, uint64_t mark);
  // Waits until every write queued before the call, on any file, is done.
  void Drain();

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
    std::string path;
    std::deque<Piece> queued;                 // not yet taken by a worker
    std::set<uint64_t> outstanding;           // seqs queued or being written
    std::map<int64_t, int64_t> ranges;        // begin -> end of those; never overlapping
    uint64_t touched = 0;                     // tick of its last write queued or done
    int error = 0;                            // a failure not yet reported
    int handles = 0;                          // open handles on it
    bool ready = false;                       // in ready_
  };
  struct Handle {
    File* file = nullptr;
    int opens = 0;
    int error = 0;
    bool confirmed = false;  // a write carried out before it was answered went well
  };

  void Work();
  File& FileAt(const std::string& path);
  Handle& HandleOf(const std::string& path, uint64_t fh);
  void Forget(File* f);
  bool Done(const File& f, uint64_t mark) const;
  void Finish(File* f, const Piece& p, int err);
  int Report(const std::string& path, uint64_t fh, bool clear);
  void Rekey(File* f, const std::string& path);

  FileSystem* fs_;
  const size_t window_, pieces_;
  std::mutex mu_;
  std::condition_variable cv_;  // any change below
  std::map<std::string, File> files_;  // by path; a node keeps its address when rekeyed
  std::unordered_map<uint64_t, Handle> handles_;
  std::deque<File*> ready_;       // files with queued pieces, in turn
  std::set<uint64_t> outstanding_;  // every seq queued or being written
  std::map<uint64_t, int> results_;  // of pieces whose writer waits
  uint64_t issued_ = 0;   // last seq
  uint64_t tick_ = 0;     // counts writes queued and done
  uint64_t forgotten_ = 0;  // tick when a file record was last dropped
  uint64_t unlinked_ = 0;   // names the records of unlinked files
  size_t bytes_ = 0, count_ = 0;  // queued or being written
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kelpa::platform::fuse
