// Test stand-in for the agent's pipe, for the cases a real agent cannot be
// made to show (exact bytes, odd replies): listens on a fresh agent pipe,
// writes agent.endpoint and answers every line with what the script says.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/localpipe/localpipe.h"

namespace kp::testing {

struct PeerReply {
  std::string bytes;   // written as they are (lines need their "\n")
  bool close = false;  // end the connection after writing
};

class ScriptedPeer {
 public:
  using Script = std::function<PeerReply(const std::string& line)>;

  // An endpoint file is written into $XDG_CONFIG_HOME/kelpa.
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();

  // Closes the listener and every connection.
  void Stop();
  // Listens again under the same pipe name.
  void Restart();

  // Every line received so far, with its "\n".
  std::vector<std::string> Lines();
  int Connections();

  const std::string& pipe() const { return pipe_; }
  const std::string& token() const { return token_; }

  // {"id":1,"ok":true,"result":RESULT}\n, or without "result" when empty.
  static std::string Ok(const std::string& result = "");

 private:
  void Listen();
  void AcceptLoop(kelpa::platform::PipeListener* l);
  void Serve(std::shared_ptr<kelpa::platform::PipeConn> c);

  Script script_;
  std::string pipe_, token_;
  std::unique_ptr<kelpa::platform::PipeListener> listener_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<kelpa::platform::PipeConn>> conns_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
};

// Writes text to $XDG_CONFIG_HOME/kelpa/agent.endpoint.
void WriteEndpointFile(const std::string& text);

}  // namespace kp::testing
