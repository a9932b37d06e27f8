/*
 * Runs a mount's file-system calls to the owner over a connection that can be replaced, each
 * version of it a Line numbered by a generation that Attach raises. Run takes the current line,
 * lets an optional prepare step work on it, admits the call under a per-device limit with Enter
 * and Leave, and makes the attempt. Busy answers are retried after growing, jittered pauses until
 * the deadline. An ended connection makes Run wait in WaitNewer for a newer line and send again.
 * One mutex and condition variable serve the line, the running count, reconnect waits and the log
 * window.
 */
#include "desktop/internal/mount/calls.h"

#include <algorithm>
#include <random>
#include <thread>

#include "platform/logger/logger.h"

namespace kelpa::mount {

namespace {

// One row per Kind: the name used in log lines, the full gRPC method path, and the reply cap that
// ReplyCap returns, which is 0 for Readdir and Read.
struct KindInfo {
  const char* name;
  const char* method;
  size_t cap;
};

// Replies other than data and listings are a few numbers and a name.
constexpr size_t kSmall = 64 << 10;

// Indexed by Kind's value, so the rows must stay in the enum's order; the static_assert below
// checks only the count.
const KindInfo kKinds[] = {
    {"Stat", "/kelpa.v1.FileSystem/Stat", kSmall},
    {"Readdir", "/kelpa.v1.FileSystem/Readdir", 0},  // capped by the listing's own bounds
    {"Open", "/kelpa.v1.FileSystem/Open", kSmall},
    {"Create", "/kelpa.v1.FileSystem/Create", kSmall},
    {"Read", "/kelpa.v1.FileSystem/Read", 0},  // taken straight into the caller's buffer
    {"Write", "/kelpa.v1.FileSystem/Write", kSmall},
    {"Close", "/kelpa.v1.FileSystem/Close", kSmall},
    {"Truncate", "/kelpa.v1.FileSystem/Truncate", kSmall},
    {"Fsync", "/kelpa.v1.FileSystem/Fsync", kSmall},
    {"Mkdir", "/kelpa.v1.FileSystem/Mkdir", kSmall},
    {"Unlink", "/kelpa.v1.FileSystem/Unlink", kSmall},
    {"Rmdir", "/kelpa.v1.FileSystem/Rmdir", kSmall},
    {"Rename", "/kelpa.v1.FileSystem/Rename", kSmall},
    {"Statfs", "/kelpa.v1.FileSystem/Statfs", kSmall},
    {"Chmod", "/kelpa.v1.FileSystem/Chmod", kSmall},
    {"Utimens", "/kelpa.v1.FileSystem/Utimens", kSmall},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == static_cast<size_t>(Kind::kCount));

const char* codeName(grpc::StatusCode c) {
  static const char* const names[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                                      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
                                      "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  // gRPC codes 0 to 16 follow this order; any other value, such as 42, is logged as UNKNOWN.
  int i = static_cast<int>(c);
  return i >= 0 && i < 17 ? names[i] : "UNKNOWN";
}

// The connection has ended (the carrier broke, the owner closed it or sent
// GOAWAY): no call on it will be answered any more.
bool connectionGone(const grpc::Status& st) { return st.error_code() == grpc::StatusCode::UNAVAILABLE; }

// gRPC's own refusal of a reply beyond the channel's limit, which shares
// its code with the owner's "no room now".
bool tooLarge(const grpc::Status& st) {
  // The message text is matched because the code alone cannot tell this apart from the owner's
  // refusals.
  return st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         st.error_message().find("larger than max") != std::string::npos;
}

// Answers a program expects often enough that they are no news.
bool ordinary(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::NOT_FOUND || st.error_code() == grpc::StatusCode::ALREADY_EXISTS;
}

// With a channel, the line builds its own stub and one RpcMethod per Kind from kKinds' paths; with
// only a stub, methods stay empty and channel stays null.
std::shared_ptr<const Line> makeLine(uint64_t gen, std::shared_ptr<grpc::ChannelInterface> channel,
                                     std::shared_ptr<v1::FileSystem::StubInterface> stub) {
  auto l = std::make_shared<Line>();
  l->gen = gen;
  if (channel) {
    l->stub = v1::FileSystem::NewStub(channel);
    for (int k = 0; k < static_cast<int>(Kind::kCount); ++k)
      l->methods[k].emplace(kKinds[k].method, grpc::internal::RpcMethod::NORMAL_RPC, channel);
    l->channel = std::move(channel);
  } else {
    l->stub = std::move(stub);
  }
  return l;
}

}  // namespace

const char* KindName(Kind k) { return kKinds[static_cast<int>(k)].name; }
size_t ReplyCap(Kind k) { return kKinds[static_cast<int>(k)].cap; }

bool TryAgainLater(const grpc::Status& st) {
  const std::string& m = st.error_message();
  switch (st.error_code()) {
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // A full handle table and an oversized reply are final, so Run returns them at once.
      return m.find("open handles") == std::string::npos && !tooLarge(st);
    case grpc::StatusCode::INTERNAL:
      // A check the owner cannot make this moment ("too many checks").
      return m.find("try again later") != std::string::npos;
    default:
      return false;
  }
}

Calls::Calls(std::string share, std::shared_ptr<v1::FileSystem::StubInterface> stub)
    : share_(std::move(share)), link_(makeLine(1, nullptr, std::move(stub))) {}

Calls::Calls(std::string share, std::shared_ptr<grpc::ChannelInterface> channel)
    : share_(std::move(share)), link_(makeLine(1, std::move(channel), nullptr)) {}

std::shared_ptr<const Line> Calls::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return link_;
}

void Calls::OnLost(std::function<void(uint64_t)> lost) {
  std::lock_guard<std::mutex> l(mu_);
  lost_ = std::move(lost);
}

void Calls::Attach(std::shared_ptr<grpc::ChannelInterface> channel) {
  std::lock_guard<std::mutex> l(mu_);
  // Raising the generation lets a WaitNewer on the old one see link_->gen > gen and return true;
  // clearing down_ lets the next loss be reported again.
  link_ = makeLine(link_->gen + 1, std::move(channel), nullptr);
  down_ = false;
  cv_.notify_all();
}

void Calls::Abandon() {
  std::lock_guard<std::mutex> l(mu_);
  abandoned_ = true;
  // Without lost_, later WaitNewer calls return false at once, so Run stops on UNAVAILABLE instead
  // of waiting.
  lost_ = nullptr;
  cv_.notify_all();
}

bool Calls::Reconnecting() const {
  std::lock_guard<std::mutex> l(mu_);
  return down_ && !abandoned_;
}

bool Calls::WaitNewer(uint64_t gen, Deadline until) {
  std::function<void(uint64_t)> tell;
  std::unique_lock<std::mutex> l(mu_);
  // Only the first caller to find generation gen still current and not down sets down_ and reports
  // it; the others just wait. The callback runs with mu_ released, so it can call Attach or
  // Abandon without deadlock.
  if (abandoned_ || !lost_) return false;
  if (link_->gen == gen && !down_) {
    down_ = true;
    tell = lost_;
  }
  if (tell) {
    l.unlock();
    tell(gen);
    l.lock();
  }
  // True only when a newer line came; abandonment or reaching until gives false.
  return cv_.wait_until(l, until, [&] { return link_->gen > gen || abandoned_; }) && link_->gen > gen;
}

bool Calls::Enter(Deadline until) {
  std::unique_lock<std::mutex> l(mu_);
  // Waits on the same cv_ that Leave notifies; false when the deadline comes first.
  if (!cv_.wait_until(l, until, [&] { return running_ < kOwnerCallsPerDevice; })) return false;
  running_++;
  return true;
}

void Calls::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  running_--;
  cv_.notify_all();
}

grpc::Status Calls::Run(Kind what, const std::string& path, Deadline until, const Prepare& prepare,
                        const Attempt& attempt, bool* resent) {
  // One generator per thread, so drawing jitter needs no lock.
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto pause = std::chrono::milliseconds(10);
  grpc::Status st;
  for (;;) {
    std::shared_ptr<const Line> link = Current();
    st = prepare ? prepare(*link, until) : grpc::Status::OK;
    if (st.ok() && Current() != link) continue;  // reconnected meanwhile: prepare for the new one
    if (st.ok()) {
      if (!Enter(until)) {
        st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no room for the call before its deadline");
        break;
      }
      st = attempt(*link, until);
      Leave();
    }
    if (st.ok()) return st;
    if (tooLarge(st)) {
      st = grpc::Status(grpc::StatusCode::INTERNAL, "reply too large: " + st.error_message());
      break;
    }
    if (TryAgainLater(st)) {
      // The pause plus up to half of it again: 10 to 15 ms first, then 20 to 30, then 40 to 60,
      // until the pause stops at 1000 ms and the wait at 1000 to 1500.
      auto wait = pause + std::chrono::milliseconds(jitter() % (pause.count() / 2 + 1));
      if (std::chrono::system_clock::now() + wait >= until) {
        // Still busy at the deadline: the call timed out, whatever the
        // owner's code says of its room.
        st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "owner still busy at the deadline: " + st.error_message());
        break;
      }
      std::this_thread::sleep_for(wait);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    // A newer line before the deadline sends the whole call again, prepare included; *resent tells
    // the caller it was sent more than once.
    if (connectionGone(st) && WaitNewer(link->gen, until)) {
      if (resent) *resent = true;
      continue;
    }
    break;
  }
  // Not-found and already-exists answers are returned without a log line.
  if (!ordinary(st)) Failed(what, path, st);
  return st;
}

void Calls::Failed(Kind what, const std::string& path, const grpc::Status& st) {
  // At most 10 lines in 10 seconds; the next line after tells how many
  // were left out.
  size_t skipped;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = std::chrono::steady_clock::now();
    // The window restarts at the first failure 10 s or more after the last restart. With 12
    // failures in 3 s, 10 are logged and 2 counted, and those 2 are named on the next line that is
    // logged.
    if (now - window_ >= std::chrono::seconds(10)) {
      window_ = now;
      logged_ = 0;
    }
    if (logged_ >= 10) {
      unlogged_++;
      return;
    }
    logged_++;
    skipped = unlogged_;
    unlogged_ = 0;
  }
  std::string line = "mount " + share_ + ": " + KindName(what) + (path.empty() ? "" : " " + path) +
                     " failed: " + codeName(st.error_code()) + " (" + std::to_string(st.error_code()) + ") " +
                     st.error_message();
  if (skipped > 0) line += " (" + std::to_string(skipped) + " more failed calls not logged)";
  platform::Log(line);
}

}  // namespace kelpa::mount
