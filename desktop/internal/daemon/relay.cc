// Relay listening: the owner keeps a Listen stream open and, for each
// consumer the server relays to this device, opens an Accept stream and
// pushes it into the file service as a connection.
#include "desktop/internal/daemon/daemon.h"
#include "desktop/internal/daemon/heldconn.h"
#include "shared/relayconn/relayconn.h"
#include "shared/rpcerr/rpcerr.h"

namespace kelpa::daemon {

namespace {
constexpr auto kReopen = std::chrono::seconds(3);
}

void Daemon::maintainRelay(const Context& ctx, std::shared_ptr<connListener> lis) {
  while (!ctx.Done()) {
    grpc::ClientContext cctx;
    {
      ScopedCancel cancel(ctx, &cctx);
      v1::RelayListenRequest req;
      req.set_device_id(cfg_->Get().DeviceID);
      auto stream = ctrl_->Relay->Listen(&cctx, req);
      v1::RelayDial dial;
      while (stream->Read(&dial)) {
        // A session still in its handshake may have to give way to another
        // friend's dial; the closer ends it then.
        auto closer = std::make_shared<connCloser>();
        auto now = peerGate::Clock::now();
        const std::string& user = dial.consumer_user_id();
        std::shared_ptr<peerGate::Pass> pass = relayGate_.admit(user, now, [closer] { closer->close(); });
        if (!pass) continue;  // not accepted: the server ends the consumer's wait
        std::shared_ptr<peerGate::Pass> session = relaySessions_.admit(user, now, [closer] { closer->close(); });
        if (!session) continue;
        // Sessions outlive this stream and end with their own; they keep the
        // daemon and the listener alive, and Run waits for them.
        spawn([self = shared_from_this(), id = dial.session_id(), user, lis, pass, session, closer] {
          self->acceptRelay(id, user, lis.get(), pass, session, closer);
        });
      }
      (void)stream->Finish();
    }
    if (ctx.WaitFor(kReopen)) return;
  }
}

void Daemon::acceptRelay(const std::string& session_id, const std::string& user, connListener* lis,
                         std::shared_ptr<peerGate::Pass> pass,
                         std::shared_ptr<peerGate::Pass> session, std::shared_ptr<connCloser> closer) {
  auto cctx = std::make_unique<grpc::ClientContext>();
  cctx->AddMetadata("x-relay-session", session_id);
  grpc::ClientContext* raw = cctx.get();
  auto stream = ctrl_->Relay->Accept(raw);
  if (!stream) return;
  // The account the server relays for names the connection, so that checks
  // of its tickets are limited by account as direct ones are by address.
  auto conn = relayconn::New(relayconn::FromClientStream(std::move(cctx), std::move(stream)),
                             [raw] { raw->TryCancel(); }, user.empty() ? "relay" : relayconn::kFromAccount + user);
  // The consumer's pass goes back when the TLS handshake is done (the file
  // service releases the outer one) or the connection ends; the session's
  // when the connection ends.
  ConnPtr open = std::make_unique<heldConn>(std::move(conn), [session] { session->release(); });
  lis->push(std::make_unique<heldConn>(std::move(open), [pass] { pass->release(); }, std::move(closer)));
}

}  // namespace kelpa::daemon
