// Streams of one kind by key (an account, a device). Past the cap under a
// key, the oldest end to make room: a client that opens stream after stream
// and reads none of them holds at most the cap, while a client that comes
// back after its connection died is never refused for the dead one's sake.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/limits.h"
#include "server/registry.h"

namespace kelpa::server {

class SessionBound;

class StreamCap {
 public:
  StreamCap(size_t max, std::string why) : max_(max), why_(std::move(why)) {}

  // Files s under key; the oldest beyond the cap end.
  void Add(const std::string& key, const std::shared_ptr<SessionBound>& s);
  void Remove(const std::string& key, const SessionBound* s) { streams_.Remove(key, s); }

 private:
  const size_t max_;
  const std::string why_;
  Registry<SessionBound> streams_;
};

// Answers to unary calls that may be large (lists, search results). The
// server holds an answer until the client has read it, so per account an
// answer is made only while the account's answers not yet read come to less
// than kBytes, and one at a time; later calls wait their turn, up to
// kWaiting of them (past that, Enter refuses). An answer that has not left
// within the write deadline ends its call and gives its bytes back.
class AnswerTurns {
 public:
  static constexpr size_t kBytes = 8 << 20;
  static constexpr size_t kWaiting = 64;
  enum Entry { kNow, kQueued, kRefused };

  // The caller's turn now, or later: go() runs (from Left) once it comes.
  Entry Enter(const std::string& uid, const void* who, std::function<void()> go);
  // Takes a waiting caller out of the line; false when it was not waiting.
  bool Leave(const std::string& uid, const void* who);
  // The answer of the caller whose turn it was is made, `bytes` large.
  void Made(const std::string& uid, size_t bytes);
  // That answer has left (or its call ended); starts the turns it frees.
  void Left(const std::string& uid, size_t bytes);

  std::chrono::milliseconds write_deadline{std::chrono::minutes(2)};

 private:
  struct Waiting {
    const void* who;
    std::function<void()> go;
  };
  struct Account {
    size_t unread = 0;
    bool making = false;
    std::deque<Waiting> waiting;
  };
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
};

// Calls paced per key (an account): `per_minute` of them a minute, after a
// burst of `burst`. A call past them waits for its slot instead of being
// refused; one whose slot lies more than max_wait ahead is refused, and that
// answer too comes only after max_wait, so a client that asks again and
// again gets a few answers a minute whatever it sends.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  Pacer(int per_minute, int burst, std::string refusal, Clock::duration max_wait = std::chrono::seconds(10),
        size_t max_keys = 100000);
  // The message of a refused call.
  const std::string& refusal() const { return refusal_; }
  // How long the call is to wait, and whether it may run then (false:
  // refused after that wait).
  std::pair<Clock::duration, bool> Reserve(const std::string& key, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const std::string refusal_;
  Clock::duration interval_, burst_span_, max_wait_;
  Lru<Clock::time_point> next_;  // by key: the next free slot
};

// The caps of the server's long-lived streams.
struct StreamCaps {
  // Message subscriptions per account: an agent holds one; a client may
  // open dozens at once.
  StreamCap subscribe_per_user{64, "too many message streams open; the oldest was closed"};
  // Signalling and relay listening: one stream per device (a device that
  // comes back replaces the stream it left), a few dozen per account.
  StreamCap signal_per_device{1, "replaced by a newer signalling stream of this device"};
  StreamCap signal_per_user{32, "too many signalling streams open; the oldest was closed"};
  StreamCap listen_per_device{1, "replaced by a newer relay listening stream of this device"};
  StreamCap listen_per_user{32, "too many relay listening streams open; the oldest was closed"};
};

}  // namespace kelpa::server
