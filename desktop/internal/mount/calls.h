// How a mount's calls reach the owner: over the connection of the moment,
// no more at once than an owner admits from one device, "try again later"
// answers tried again with a growing pause until the call's deadline, and,
// once the mount can reconnect, calls that find their connection gone
// waiting (within their deadline) for the next one. A failed call is
// logged once, with the owner's code and text, at a bounded rate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>

#include "shared/pb/fs.grpc.pb.h"

namespace kelpa::mount {

using Deadline = std::chrono::system_clock::time_point;

// Calls an owner's file service runs at once for one device (its per-device
// call limit); more are answered "too many calls at once".
inline constexpr int kOwnerCallsPerDevice = 32;

// The kinds of call, for their method names and the largest reply each may
// bring.
enum class Kind { kStat, kReaddir, kOpen, kCreate, kRead, kWrite, kClose, kTruncate, kFsync, kMkdir,
                  kUnlink, kRmdir, kRename, kStatfs, kChmod, kUtimens, kCount };
// "Stat", "Readdir", ...
const char* KindName(Kind k);
// The largest reply taken for a call of that kind; a longer one is refused
// before it is parsed.
size_t ReplyCap(Kind k);

// Whether the owner asked to be asked again later: it has no room for the
// call now (but not "too many open handles", which lasts).
bool TryAgainLater(const grpc::Status& st);

// One connection to the owner as the calls see it.
struct Line {
  uint64_t gen = 0;  // counts connections; a reconnection makes a new one
  std::shared_ptr<grpc::ChannelInterface> channel;  // null when built from a stub
  std::shared_ptr<v1::FileSystem::StubInterface> stub;
  std::optional<grpc::internal::RpcMethod> methods[static_cast<int>(Kind::kCount)];
  const grpc::internal::RpcMethod& method(Kind k) const { return *methods[static_cast<int>(k)]; }
};

class Calls {
 public:
  // Runs before each attempt, outside the limit on calls at once (it may
  // make calls of its own); a failure ends the call with it.
  using Prepare = std::function<grpc::Status(const Line&, Deadline)>;
  using Attempt = std::function<grpc::Status(const Line&, Deadline)>;

  Calls(std::string share, std::shared_ptr<v1::FileSystem::StubInterface> stub);
  Calls(std::string share, std::shared_ptr<grpc::ChannelInterface> channel);

  // Runs attempt until it is answered, the answer is not one to wait out,
  // or until passes. what and path name the call in the log. *resent is set
  // when the call was sent again after its connection was lost (the owner
  // may have carried out the first one).
  grpc::Status Run(Kind what, const std::string& path, Deadline until, const Prepare& prepare, const Attempt& attempt,
                   bool* resent = nullptr);

  std::shared_ptr<const Line> Current() const;

  // Reconnection: lost is called (once per connection, on the calling
  // thread) when a call finds the connection gone; Attach then hands over
  // the next one and the calls waiting for it go on. After Abandon nothing
  // waits any more: calls fail as they come.
  void OnLost(std::function<void(uint64_t gen)> lost);
  void Attach(std::shared_ptr<grpc::ChannelInterface> channel);
  void Abandon();
  // A call found the connection gone and no new one is attached yet.
  bool Reconnecting() const;

 private:
  // Waits for a connection newer than gen (telling of the loss first);
  // false when there will be none in time.
  bool WaitNewer(uint64_t gen, Deadline until);
  bool Enter(Deadline until);
  void Leave();
  void Failed(Kind what, const std::string& path, const grpc::Status& st);

  const std::string share_;
  mutable std::mutex mu_;  // guards everything below; never held during a call
  std::condition_variable cv_;
  std::shared_ptr<const Line> link_;
  bool down_ = false;       // link_ was found gone
  bool abandoned_ = false;
  std::function<void(uint64_t)> lost_;
  int running_ = 0;  // calls on their way to the owner
  // The failure log: lines in the current window, and those left out.
  std::chrono::steady_clock::time_point window_{};
  int logged_ = 0;
  size_t unlogged_ = 0;
};

}  // namespace kelpa::mount

namespace kelpa::mount {

// A reply parsed into msg only when it is at most cap bytes.
template <typename M>
struct Capped {
  M* msg;
  size_t cap;
};

}  // namespace kelpa::mount

#include <grpcpp/impl/codegen/proto_utils.h>

template <typename M>
class grpc::SerializationTraits<kelpa::mount::Capped<M>> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, kelpa::mount::Capped<M>* out) {
    if (bb != nullptr && bb->Length() > out->cap) {
      const size_t n = bb->Length();
      bb->Clear();
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply of " + std::to_string(n) + " bytes, more than the " +
                                                          std::to_string(out->cap) + " such a call may bring");
    }
    return grpc::GenericDeserialize<grpc::ProtoBufferReader, M>(bb, out->msg);
  }
};
