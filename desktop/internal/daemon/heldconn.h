// A connection that holds something for as long as it is open (a UDP
// socket, a friend's pass) and lets go of it when it is closed or dropped,
// or earlier when its holder says so.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "shared/base/conn.h"

namespace kelpa::daemon {

// Lets another task close a connection that may be gone by the time it
// does; closing before the connection is attached closes it on attaching.
class connCloser {
 public:
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    if (c_) (void)c_->Close();
  }

 private:
  friend class heldConn;
  void attach(Conn* c) {
    std::lock_guard<std::mutex> l(mu_);
    c_ = c;
    if (closed_) (void)c_->Close();
  }
  void detach() {
    std::lock_guard<std::mutex> l(mu_);
    c_ = nullptr;
  }
  std::mutex mu_;  // guards c_ and closed_; Close is quick under it
  Conn* c_ = nullptr;
  bool closed_ = false;
};

class heldConn final : public Conn {
 public:
  heldConn(ConnPtr c, std::function<void()> let_go, std::shared_ptr<connCloser> closer = nullptr)
      : c_(std::move(c)), let_go_(std::move(let_go)), closer_(std::move(closer)) {
    if (closer_) closer_->attach(c_.get());
  }
  ~heldConn() override {
    if (closer_) closer_->detach();
    (void)Close();
  }
  // Runs let_go now, if it has not run yet.
  void release() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      f = std::move(let_go_);
      let_go_ = nullptr;
    }
    if (f) f();
  }
  Result<size_t> Read(void* b, size_t n) override { return c_->Read(b, n); }
  Result<size_t> Write(const void* b, size_t n) override { return c_->Write(b, n); }
  // Closes the connection, then lets go; the connection's result counts.
  Status Close() override {
    Status first = c_->Close();
    release();
    return first;
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  std::mutex mu_;  // guards let_go_
  std::function<void()> let_go_;
  std::shared_ptr<connCloser> closer_;
};

}  // namespace kelpa::daemon
