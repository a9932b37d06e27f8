// A second device on a real kelpa-server that the test drives by hand: it
// holds a signalling stream, collects what is delivered to it and sends
// envelopes of its choosing, so a test can play the other side of a punch.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::testing {

class SignalPeer {
 public:
  SignalPeer(const std::shared_ptr<grpc::Channel>& ch, const std::string& token, const std::string& device_id)
      : stub_(v1::SignalService::NewStub(ch)) {
    ctx_.AddMetadata("authorization", "Bearer " + token);
    ctx_.AddMetadata("x-device-id", device_id);
    stream_ = stub_->Connect(&ctx_);
    // The server sends headers once the device counts as present.
    stream_->WaitForInitialMetadata();
    reader_ = std::thread([this] {
      v1::SignalEnvelope env;
      while (stream_->Read(&env)) {
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(env);
        cv_.notify_all();
      }
    });
  }
  ~SignalPeer() {
    ctx_.TryCancel();
    reader_.join();
    (void)stream_->Finish();
  }

  bool Send(const std::string& to, const std::string& kind, const std::string& payload) {
    v1::SignalEnvelope env;
    env.set_to_device_id(to);
    env.set_kind(kind);
    env.set_payload(payload);
    std::lock_guard<std::mutex> l(send_mu_);
    return stream_->Write(env);
  }

  // The next envelope delivered here, or nullopt after timeout_ms.
  std::optional<v1::SignalEnvelope> Next(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !got_.empty(); }))
      return std::nullopt;
    v1::SignalEnvelope env = std::move(got_.front());
    got_.pop_front();
    return env;
  }

 private:
  std::unique_ptr<v1::SignalService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::SignalEnvelope, v1::SignalEnvelope>> stream_;
  std::thread reader_;
  std::mutex send_mu_, mu_;
  std::condition_variable cv_;
  std::deque<v1::SignalEnvelope> got_;
};

}  // namespace kelpa::testing
