// QUIC over the punch socket as a byte-stream connection: the first
// bidirectional stream of a QUIC connection is a kelpa::Conn, so the
// device-certificate TLS and gRPC run over it like over TCP. The QUIC
// layer's own TLS checks no peer; the inner TLS does.
#pragma once

#include <memory>
#include <string>

#include "shared/base/conn.h"
#include "shared/base/context.h"
#include "shared/base/listener.h"
#include "shared/base/status.h"
#include "shared/punch/addr.h"
#include "shared/punch/socket.h"

namespace kelpa::quicconn {

inline constexpr char kAlpn[] = "kelpa-fs/1";

struct Options {
  std::string alpn = kAlpn;  // offered when dialling, required when listening
};

class Endpoint;

// Makes a QUIC connection to peer over sock and opens its first stream;
// fails when the handshake fails or ctx ends. Nothing is sent on the
// stream until the caller writes. Closing the Conn closes the whole QUIC
// connection (application error 0), never the socket.
Result<ConnPtr> Dial(const Context& ctx, const punch::UdpSocketPtr& sock, const punch::Addr& peer,
                     const Options& opts = {});

class Listener : public kelpa::Listener {
 public:
  ~Listener() override;  // closes
  // The next connection whose first stream has arrived, in the order the
  // streams arrive; connections wait for their stream side by side. Fails
  // with "use of closed network connection" once the listener is closed.
  Result<ConnPtr> Accept() override;
  // Wakes every waiting Accept with a failure and takes no new
  // connections; accepted ones and the socket stay open. Always succeeds.
  Status Close() override;
  // The socket's local address.
  std::string Addr() const override;

 private:
  friend Result<std::unique_ptr<Listener>> Listen(const punch::UdpSocketPtr&, const Options&);
  Listener(std::shared_ptr<Endpoint> ep, Context ctx) : ep_(std::move(ep)), ctx_(std::move(ctx)) {}
  std::shared_ptr<Endpoint> ep_;
  Context ctx_;  // cancelled by Close; every Accept waits under it
};

// Listens for QUIC connections on sock with a throw-away Ed25519
// certificate of its own.
Result<std::unique_ptr<Listener>> Listen(const punch::UdpSocketPtr& sock, const Options& opts = {});

}  // namespace kelpa::quicconn
