// The agent's one connection to the central server: gRPC over TLS with the
// server's certificate pinned on first use, and the session token attached
// to every call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "desktop/internal/config/config.h"
#include "shared/base/status.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::control {

inline constexpr int kMaxMessage = 64 << 20;

// Every unary call to the server has a deadline, so that a server that
// stops answering never holds a caller (or one of the connection's
// streams) for good; a call that moves an attachment of up to 64 MiB gets
// longer. Streams that stay open by design (presence, relay) have none.
inline constexpr auto kCallDeadline = std::chrono::seconds(30);
inline constexpr auto kTransferDeadline = std::chrono::minutes(10);
inline void SetDeadline(grpc::ClientContext& c, std::chrono::seconds d = kCallDeadline) {
  c.set_deadline(std::chrono::system_clock::now() + d);
}

class Client {
 public:
  // Builds the client; the connection opens with the first call.
  static Result<std::shared_ptr<Client>> Dial(std::shared_ptr<config::Config> cfg);
  ~Client();

  void SetToken(const std::string& token);
  std::string getToken() const;
  // Ends calls in flight; later calls fail.
  Status Close();
  bool closed() const;

  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<v1::AuthService::Stub> Auth;
  std::unique_ptr<v1::SocialService::Stub> Social;
  std::unique_ptr<v1::MessageService::Stub> Message;
  std::unique_ptr<v1::ShareService::Stub> Share;
  std::unique_ptr<v1::SignalService::Stub> Signal;
  std::unique_ptr<v1::RelayService::Stub> Relay;

  struct State;  // shared with the interceptors and the certificate check

 private:
  Client() = default;
  std::shared_ptr<State> state_;
};

// Fingerprint of a PEM certificate: lower-case hex SHA-256 of its DER bytes.
Result<std::string> PemFingerprint(const std::string& pem);

}  // namespace kelpa::control
