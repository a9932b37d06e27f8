// RelayService: joins a consumer's Connect stream ("x-relay-target": the
// owner's device) with the owner device's Accept stream ("x-relay-session")
// after announcing the session on the device's Listen stream. Chunks pass
// unchanged and in order both ways; the end of either side ends the other.
// A dial that the device does not accept within 15 seconds fails. A device
// has at most 128 relayed connections joined at once: each holds an Accept
// stream on the device's own connection to the server, which must keep room
// for the device's other calls.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

struct RelaySession;

class RelayService final : public kelpa::v1::RelayService::CallbackService {
 public:
  explicit RelayService(Env& env, std::chrono::milliseconds accept_timeout = std::chrono::seconds(15))
      : env_(env), accept_timeout_(accept_timeout) {}

  grpc::ServerWriteReactor<v1::RelayDial>* Listen(grpc::CallbackServerContext* ctx,
                                                  const v1::RelayListenRequest* req) override;
  grpc::ServerBidiReactor<v1::RelayChunk, v1::RelayChunk>* Accept(grpc::CallbackServerContext* ctx) override;
  grpc::ServerBidiReactor<v1::RelayChunk, v1::RelayChunk>* Connect(grpc::CallbackServerContext* ctx) override;

  static constexpr int kMaxPerDevice = 128;
  // Room for one more joined session of the device, held until it is
  // dropped; null when the device has no room.
  std::shared_ptr<void> TakeRoom(const std::string& device);

  // Sessions dialled and not yet accepted, by session id.
  void AddPending(const std::shared_ptr<RelaySession>& s);
  std::shared_ptr<RelaySession> FindPending(const std::string& id);
  // Removes the session if it is still pending; true when this call did.
  bool TakePending(const RelaySession* s);

  Env& env() { return env_; }
  std::chrono::milliseconds accept_timeout() const { return accept_timeout_; }

 private:
  Env& env_;
  std::chrono::milliseconds accept_timeout_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RelaySession>> pending_;
  std::map<std::string, int> per_device_;  // sessions holding room
};

}  // namespace kelpa::server
