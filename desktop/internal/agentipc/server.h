// The agent's end of the UI pipe: JSON request lines checked against the
// agent token, one reply line each, and the message event stream.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/internal/agentipc/app.h"
#include "shared/base/context.h"
#include "shared/base/status.h"

namespace kelpa::platform {
class PipeConn;
class PipeListener;
}

namespace kelpa::agentipc {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kSubscriberQueue = 64;
// Connections open at once; one more is told so and closed.
inline constexpr size_t kMaxConnections = 512;
// Requests handled at the same time across connections; idle connections
// cost no thread.
inline constexpr size_t kMaxWorkers = 64;
// Replies and events never wait for a client on a worker: what a client has
// not taken waits in its connection's buffer. Once more than this waits,
// the connection's further requests are not read until most of it is sent;
// the one reply that crossed the line is always kept whole.
inline constexpr size_t kMaxQueuedOutput = 256 << 10;
// A connection whose client takes no byte of its waiting replies for this
// long is closed (an event stream only loses events, as its queue fills).
inline constexpr int kWriteDeadlineMs = 15000;
// Output that may wait for clients in all: past it, the connections whose
// clients have taken nothing for a while are closed, longest first.
inline constexpr size_t kMaxQueuedTotal = 64 << 20;

// The chat record of the pipe, keys in their fixed order.
std::string ChatDTO(const ChatMessage& m);

class Server {
 public:
  // Installs the server's broadcast as the core's message callback.
  Server(App* core, std::string token);
  ~Server();

  // Creates the pipe: from here on a client can connect (its requests are
  // answered once Serve runs), so the pipe can be published after it.
  Status Listen(const std::string& pipe_name);
  // Accepts connections on the listening pipe until the listener fails or
  // stop ends. Each connection's requests are handled one after another,
  // in order.
  Status Serve(const Context& stop);
  // Listen, then Serve.
  Status Serve(const Context& stop, const std::string& pipe_name);

  // Offers a message to every subscriber without waiting.
  void broadcast(const ChatMessage& m);

  // Handles one request line and returns the reply line without "\n"
  // (empty for SubscribeMessages, which the connection loop handles).
  std::string HandleRequest(std::string_view line, bool* subscribe);

  size_t OpenConnections();
  // Bytes of replies and events that clients have not taken yet.
  size_t QueuedOutput();

 private:
  struct ConnState;
  struct Queue {
    std::mutex mu;
    std::deque<ChatMessage> items;
    bool closed = false;
    bool live = false;       // the reply was queued; events may follow
    bool scheduled = false;  // with the writer, or waiting for room
    std::weak_ptr<ConnState> cs;  // set before the queue is shared
  };
  enum class Read { kMore, kPaused, kEnded };

  void spawnWorker();  // pool_mu_ held
  void workerLoop();
  // Handles the lines the connection has. kPaused: too much of its output
  // waits, so the rest stays unread for now.
  Read serveReady(const std::shared_ptr<ConnState>& cs);
  // Gives the connection back to the workers, or leaves it to the writer.
  void afterServing(const std::shared_ptr<ConnState>& cs, Read r);
  // False when the connection can take no more requests for now.
  bool handleLine(const std::shared_ptr<ConnState>& cs, std::string_view line);
  // Queues a line (with its "\n") and sends what it can without waiting;
  // false when more than kMaxQueuedOutput now waits, or the connection is
  // gone.
  bool queueOut(const std::shared_ptr<ConnState>& cs, std::string line);
  void handToWriter(const std::shared_ptr<ConnState>& cs);
  // Ends a connection: from any thread, once.
  void dropConn(const std::shared_ptr<ConnState>& cs);
  // The one thread that sends what clients did not take at once (replies
  // and every event line), without blocking on any of them, and closes
  // connections past their write deadline.
  void writer();
  void schedule(const std::shared_ptr<Queue>& q);
  void flush(const std::shared_ptr<ConnState>& cs);
  bool nextEvent(ConnState& cs);  // its out_mu held
  void dropLate();
  void trimHeap(bool* pending);
  Result<std::string> dispatch(const std::string& method, const void* params);
  std::string sessionState();

  App* core_;
  std::string token_;
  std::shared_ptr<platform::PipeListener> listener_;  // set by Listen
  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_;

  // Connections wait in ep_ (one-shot), so each is served by one worker
  // at a time; wake_ stays readable once the server is going away.
  int ep_ = -1;
  int wake_ = -1;
  std::mutex pool_mu_;  // never held across a request
  std::condition_variable pool_cv_;
  size_t workers_ = 0, idle_ = 0;
  bool stopping_ = false;
  std::mutex conns_mu_;  // never held together with pool_mu_
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns_;

  // Writer: sw_ep_ holds sw_wake_ and, for each connection whose client
  // has not taken everything, a copy of its descriptor waiting for room.
  int sw_ep_ = -1;
  int sw_wake_ = -1;
  int init_errno_ = 0;  // why the constructor could not make one of the four
  std::thread sw_thread_;
  std::mutex sw_mu_;  // held alone
  std::vector<std::shared_ptr<Queue>> sw_ready_;
  std::vector<std::shared_ptr<ConnState>> sw_ready_conns_;
  bool sw_stop_ = false;
  // Writer only: the connections with a descriptor in sw_ep_, and whether
  // one of them has replies waiting (and so a deadline to watch).
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> sw_conns_;
  bool sw_deadlines_ = false;
  // Output of dropped connections freed since the heap was last trimmed.
  std::atomic<size_t> dropped_bytes_{0};

  std::mutex avatar_mu_;  // the last avatar and its Base64 text
  std::string avatar_raw_, avatar_text_;
};

}  // namespace kelpa::agentipc
