// Files that a friend's mount keeps under a hidden name while they are open
// (unlinked or renamed over while open; see MountHiddenName), as the
// owner's side knows them: whose connection's Rename put each there, in
// which share and at which path, and which file it was (device and inode).
// Once that connection has ended, or may no longer write in the share,
// nobody else will remove them. A record on disk follows the list, so that
// what an agent that was stopped or crashed left behind goes at its next
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace kelpa::localfs {

class HiddenFiles {
 public:
  struct File {
    uint64_t conn = 0;
    std::string account;  // the friend's; "" when not known
    std::string share, path;
    uint64_t dev = 0, ino = 0;
  };
  // Remembered at most, per connection and in all, and bytes of the record
  // they take; a hide past them is not remembered (and logged).
  static constexpr size_t kPerConn = 4096, kTotal = 16384, kRecordBytes = 8 << 20;

  HiddenFiles() = default;
  ~HiddenFiles();
  HiddenFiles(const HiddenFiles&) = delete;
  HiddenFiles& operator=(const HiddenFiles&) = delete;

  // From now on keeps the record at path. What an earlier run left in it
  // goes to remove first (true: removed); the number removed. Failures to
  // read or write the record are logged: without it only what a crash
  // leaves behind stays.
  size_t Keep(const std::string& path, const std::function<bool(const File&)>& remove);
  // A Rename or Unlink of conn succeeded: from and to no longer name what
  // was remembered; when hid is given, to names it now. False when hid
  // could not be remembered.
  bool Moved(uint64_t conn, const std::string& share, const std::string& from, const std::string& to,
             const File* hid);
  // Whether conn has any remembered; cheap when nobody has.
  bool Holds(uint64_t conn);
  // Forgets and gives what conn hid; what it hid in share; what any
  // connection of account hid in share.
  std::vector<File> TakeConn(uint64_t conn);
  std::vector<File> TakeShare(uint64_t conn, const std::string& share);
  std::vector<File> TakeAccount(const std::string& share, const std::string& account);

 private:
  using Key = std::tuple<std::string, std::string>;  // share, path
  // Forgets and gives those which picks; l holds mu_ and is let go.
  std::vector<File> Take(std::unique_lock<std::mutex>& l, const std::function<bool(const File&)>& which);
  // Appends lines to the record (rewriting it whole when it has none yet,
  // or has grown well past what it must hold); l holds mu_, which is let
  // go before the disk is written.
  void Record(std::unique_lock<std::mutex>& l, const std::string& lines);

  std::mutex mu_;  // guards byConn_, bytes_, lastFull_; taken before recMu_
  std::map<uint64_t, std::map<Key, File>> byConn_;
  std::atomic<size_t> total_{0};  // changed under mu_, read without it by Holds
  size_t bytes_ = 0;
  std::chrono::steady_clock::time_point lastFull_{};
  std::mutex recMu_;  // guards the record's state below, and its writing
  std::string path_;  // "" while no record is kept
  int fd_ = -1;       // the record, appending
  size_t lines_ = 0;  // in the record now
  std::chrono::steady_clock::time_point lastFailed_{};
};

}  // namespace kelpa::localfs
