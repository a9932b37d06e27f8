// SignalService: presence and signalling. A device is online while its
// Connect stream is open; envelopes go to the stream of to_device_id, marked
// with the sender's device id, between devices whose users are the same,
// friends, or linked by a share grant. Others are dropped.
#pragma once

#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

class SignalService final : public kelpa::v1::SignalService::CallbackService {
 public:
  explicit SignalService(Env& env) : env_(env) {}

  grpc::ServerBidiReactor<v1::SignalEnvelope, v1::SignalEnvelope>* Connect(grpc::CallbackServerContext* ctx) override;

 private:
  Env& env_;
};

// The caller's user id when the call's "x-device-id" names one of its
// devices (also used by relay listening).
Result<std::string> AuthenticateDevice(Store& store, const grpc::CallbackServerContext* ctx,
                                       const std::string& device_id);

}  // namespace kelpa::server
