// The agent's end of the UI pipe: JSON request lines checked against the
// agent token, one reply line each, and the message event stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop/internal/agentipc/app.h"
#include "shared/base/context.h"
#include "shared/base/status.h"

namespace kelpa::platform {
class PipeConn;
}

namespace kelpa::agentipc {

inline constexpr size_t kSubscriberQueue = 64;

// The chat record of the pipe, keys in their fixed order.
std::string ChatDTO(const ChatMessage& m);

class Server {
 public:
  // Installs the server's broadcast as the core's message callback.
  Server(App* core, std::string token);
  ~Server();

  // Accepts connections on the pipe until the listener fails or stop ends.
  Status Serve(const Context& stop, const std::string& pipe_name);

  // Offers a message to every subscriber without waiting.
  void broadcast(const ChatMessage& m);

  // Handles one request line and returns the reply line without "\n"
  // (empty for SubscribeMessages, which the connection loop handles).
  std::string HandleRequest(const std::string& line, bool* subscribe);

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ChatMessage> items;
    bool closed = false;
  };
  struct ConnState;

  void handleConn(std::shared_ptr<platform::PipeConn> conn);
  void streamMessages(const std::shared_ptr<ConnState>& cs, const std::string& reply);
  Result<std::string> dispatch(const std::string& method, const void* params);

  App* core_;
  std::string token_;
  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_;
  // Live connections, so the server can end them before it goes away.
  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  std::set<std::shared_ptr<platform::PipeConn>> conns_;
};

}  // namespace kelpa::agentipc
