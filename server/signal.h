// SignalService: presence and signalling. A device is online while its
// Connect stream is open; envelopes go to the stream of to_device_id, marked
// with the sender's device id, between devices whose users are the same,
// friends, or linked by a share grant. Others are dropped, and so are punch
// offers past a rate per sending account (each makes the receiving device
// send packets).
#pragma once

#include "server/limits.h"
#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

class SignalService final : public kelpa::v1::SignalService::CallbackService {
 public:
  explicit SignalService(Env& env) : env_(env), offers_(kOffersPerMinute, std::chrono::minutes(1)) {}

  static constexpr int kOffersPerMinute = 60;

  grpc::ServerBidiReactor<v1::SignalEnvelope, v1::SignalEnvelope>* Connect(grpc::CallbackServerContext* ctx) override;

 private:
  Env& env_;
  WindowLimit offers_;  // by sending account
};

// The caller's user id when the call's "x-device-id" names one of its
// devices (also used by relay listening).
Result<std::string> AuthenticateDevice(Store& store, const grpc::CallbackServerContext* ctx,
                                       const std::string& device_id);

}  // namespace kelpa::server
