// Presence and signalling: the device counts as online while its signalling
// stream is open; punch offers and answers travel on it.
#include "desktop/internal/daemon/daemon.h"
#include "shared/rpcerr/rpcerr.h"
#include "shared/tcpconn/addr.h"

namespace kelpa::daemon {

// The stream and its context, kept together: a sender that still holds the
// stream after the presence loop let go of it keeps the context alive too.
struct Daemon::SignalLink {
  grpc::ClientContext ctx;
  std::unique_ptr<SignalStream> rw;  // declared after ctx: destroyed first
  bool finished = false;             // under sigSendMu_
};

void Daemon::maintainPresence(const Context& ctx) {
  while (!ctx.Done()) {
    {
      auto link = std::make_shared<SignalLink>();
      ScopedCancel cancel(ctx, &link->ctx);
      link->ctx.AddMetadata("x-device-id", cfg_->Get().DeviceID);
      link->rw = ctrl_->Signal->Connect(&link->ctx);
      // The server sends its headers once it counts the device as online;
      // until then the stream is still opening and takes no envelopes.
      link->rw->WaitForInitialMetadata();
      {
        std::lock_guard<std::mutex> l(sigMu_);
        sig_ = link;
      }
      v1::SignalEnvelope env;
      while (link->rw->Read(&env)) onSignal(env);
      {
        std::lock_guard<std::mutex> l(sigMu_);
        sig_.reset();
      }
      // No send may be under way when the stream finishes, and none after.
      std::lock_guard<std::mutex> sl(sigSendMu_);
      link->finished = true;
      (void)link->rw->Finish();
    }
    if (ctx.WaitFor(std::chrono::seconds(3))) return;
  }
}

Status Daemon::sendSignal(const v1::SignalEnvelope& env) {
  std::shared_ptr<SignalLink> s;
  {
    std::lock_guard<std::mutex> l(sigMu_);
    s = sig_;
  }
  if (!s) return Status(Code::kUnavailable, "signal stream not connected");
  std::lock_guard<std::mutex> l(sigSendMu_);
  if (s->finished) return Status(Code::kUnavailable, "signal stream not connected");
  if (!s->rw->Write(env)) return Status(Code::kUnavailable, "signal stream broken");
  return Status::Ok();
}

std::string Daemon::stunServer() {
  auto hp = tcpconn::SplitHostPort(cfg_->Get().ServerAddr);
  if (!hp.ok()) return "";
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]:4444";
  return hp->host + ":4444";
}

}  // namespace kelpa::daemon
