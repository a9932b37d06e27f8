// Presence and signalling: the device counts as online while its signalling
// stream is open; punch offers and answers travel on it.
#include "desktop/internal/daemon/daemon.h"
#include "shared/rpcerr/rpcerr.h"
#include "shared/tcpconn/addr.h"

namespace kelpa::daemon {

void Daemon::maintainPresence(const Context& ctx) {
  while (!ctx.Done()) {
    {
      grpc::ClientContext cctx;
      ScopedCancel cancel(ctx, &cctx);
      cctx.AddMetadata("x-device-id", cfg_->Get().DeviceID);
      std::shared_ptr<SignalStream> stream(ctrl_->Signal->Connect(&cctx));
      {
        std::lock_guard<std::mutex> l(sigMu_);
        sig_ = stream;
      }
      v1::SignalEnvelope env;
      while (stream->Read(&env)) onSignal(env);
      {
        std::lock_guard<std::mutex> l(sigMu_);
        sig_.reset();
      }
      // No send may be under way when the stream finishes.
      std::lock_guard<std::mutex> sl(sigSendMu_);
      (void)stream->Finish();
    }
    if (ctx.WaitFor(std::chrono::seconds(3))) return;
  }
}

Status Daemon::sendSignal(const v1::SignalEnvelope& env) {
  std::shared_ptr<SignalStream> s;
  {
    std::lock_guard<std::mutex> l(sigMu_);
    s = sig_;
  }
  if (!s) return Status(Code::kUnavailable, "signal stream not connected");
  std::lock_guard<std::mutex> l(sigSendMu_);
  if (!s->Write(env)) return Status(Code::kUnavailable, "signal stream broken");
  return Status::Ok();
}

std::string Daemon::stunServer() {
  auto hp = tcpconn::SplitHostPort(cfg_->Get().ServerAddr);
  if (!hp.ok()) return "";
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]:4444";
  return hp->host + ":4444";
}

}  // namespace kelpa::daemon
