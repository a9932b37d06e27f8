#include "desktop/internal/daemon/connlistener.h"

namespace kelpa::daemon {

Result<ConnPtr> connListener::Accept() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return closed_ || slot_ != nullptr; });
  if (closed_) return ClosedConnError();
  ConnPtr c = std::move(slot_);
  taken_ = true;
  cv_.notify_all();
  return c;
}

Status connListener::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
  return Status::Ok();
}

void connListener::push(ConnPtr conn) {
  std::unique_lock<std::mutex> l(mu_);
  // One hand-over at a time: wait for the slot, then for it to be taken.
  cv_.wait(l, [&] { return closed_ || slot_ == nullptr; });
  if (closed_) {
    l.unlock();
    (void)conn->Close();  // refused: the listener is closed
    return;
  }
  slot_ = std::move(conn);
  taken_ = false;
  cv_.notify_all();
  cv_.wait(l, [&] { return closed_ || taken_; });
  if (!taken_ && slot_) {
    ConnPtr c = std::move(slot_);
    l.unlock();
    (void)c->Close();  // nobody took it before the listener closed
  }
}

}  // namespace kelpa::daemon
