// A connection that holds something for as long as it is open (a UDP
// socket, a friend's pass) and lets go of it when it is closed or dropped,
// or earlier when its holder says so.
#pragma once

#include <functional>
#include <mutex>

#include "shared/base/conn.h"

namespace kelpa::daemon {

class heldConn final : public Conn {
 public:
  heldConn(ConnPtr c, std::function<void()> let_go) : c_(std::move(c)), let_go_(std::move(let_go)) {}
  ~heldConn() override { (void)Close(); }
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
};

}  // namespace kelpa::daemon
