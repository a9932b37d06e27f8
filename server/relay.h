// RelayService: joins a consumer's Connect stream ("x-relay-target": the
// owner's device) with the owner device's Accept stream ("x-relay-session")
// after announcing the session on the device's Listen stream. Chunks pass
// unchanged and in order both ways; the end of either side ends the other.
// A dial that the device does not accept within 15 seconds fails. A device
// has at most 128 relayed connections joined at once: each holds an Accept
// stream on the device's own connection to the server, which must keep room
// for the device's other calls. A chunk is at most 1 MiB, and the chunks
// that an account's sessions hold in the server's memory are bounded
// together.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // Sessions one account dials at once; the largest chunk passed (the
  // agent sends at most a few hundred KiB), so a session that nobody reads
  // holds a few MiB; and the chunk bytes read and not yet written that the
  // sessions an account dialled may hold together: past them, those
  // sessions read their next chunk only when a write makes room.
  static constexpr int kMaxPerUser = 256;
  static constexpr size_t kMaxChunk = 1 << 20;
  static constexpr size_t kMaxHeldPerUser = 32 << 20;
  // Room for one more session under key (a device's joined sessions, an
  // account's dialled ones), held until it is dropped; null when there are
  // max of them already.
  std::shared_ptr<void> TakeRoom(const std::string& device, int max);

  // The payer's chunks in flight: counted when read, released when written.
  void HoldRelayBytes(const std::string& payer, size_t n);
  void ReleaseRelayBytes(const std::string& payer, size_t n);
  // Whether the payer's chunks in flight leave room for one more read; if
  // not, wake() runs once they do.
  bool RelayRoom(const std::string& payer, std::function<void()> wake);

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
  struct Held {
    size_t bytes = 0;
    std::vector<std::function<void()>> parked;
  };
  std::map<std::string, Held> held_;  // by paying account
  std::map<std::string, int> per_device_;  // sessions holding room, by device id or "user " and account id
};

}  // namespace kelpa::server
