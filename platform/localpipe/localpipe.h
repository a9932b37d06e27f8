// Local pipes: a Windows pipe name "\\.\pipe\NAME" is the Unix stream socket
// PipeDir()/NAME. The folder is 0700 and must belong to the user, the socket
// is 0600, and the listener accepts only peers running as the same uid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "shared/base/status.h"

namespace kelpa::platform {

inline constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

// Socket path for a pipe name (with or without the "\\.\pipe\" prefix).
std::string PipeSocketPath(const std::string& pipe_name);

class PipeConn {
 public:
  explicit PipeConn(int fd) : fd_(fd) {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads up to len bytes; Status::Eof() at the end.
  Result<size_t> Read(void* buf, size_t len);
  // Writes everything or fails.
  Status WriteAll(const void* buf, size_t len);
  Status WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  // Ends both directions; a blocked Read returns.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class PipeListener {
 public:
  ~PipeListener();
  // Creates the socket for the pipe name. A socket left there by a process
  // that has ended is replaced; one that a live process serves is not
  // (kAlreadyExists).
  static Result<std::unique_ptr<PipeListener>> Listen(const std::string& pipe_name);
  // Waits for the next peer of the same uid; others are dropped. Fails once
  // Close has been called. A shortage of descriptors or memory is logged
  // and waited out.
  Result<std::unique_ptr<PipeConn>> Accept();
  // Unblocks Accept and removes the socket, unless another listener has
  // taken its name over meanwhile.
  void Close();
  const std::string& path() const { return path_; }

 private:
  PipeListener(int fd, std::string path);
  int fd_;
  int wake_[2];
  std::string path_;
  dev_t dev_ = 0;  // the socket file this listener made
  ino_t ino_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_short_log_{};  // Accept's own
};

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& pipe_name);

}  // namespace kelpa::platform
