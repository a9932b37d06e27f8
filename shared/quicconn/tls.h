// The TLS 1.3 of the QUIC layer itself (GnuTLS). It only satisfies QUIC:
// the client checks no certificate and the server asks for none; peers
// are authenticated by the device-certificate TLS inside the stream.
#pragma once

#include <memory>
#include <string>

#include "shared/base/status.h"

typedef struct gnutls_session_int* gnutls_session_t;

namespace kelpa::quicconn {

class TlsCredentials {
 public:
  ~TlsCredentials();
  // Client side: no certificate of our own, none checked.
  static Result<std::shared_ptr<TlsCredentials>> Client();
  // Server side: a fresh Ed25519 key and a self-signed certificate of it
  // (serial 1), made for this listener alone and never stored.
  static Result<std::shared_ptr<TlsCredentials>> ThrowawayServer();

  // A session for one QUIC connection that offers (client) or requires
  // (server) alpn. The caller sets it up for QUIC and frees it.
  Result<gnutls_session_t> NewSession(const std::string& alpn) const;
  bool server() const { return server_; }

 private:
  TlsCredentials(void* cred, bool server) : cred_(cred), server_(server) {}
  void* cred_;  // gnutls_certificate_credentials_t
  bool server_;
};

// The application protocol the handshake settled on, or empty.
std::string SelectedAlpn(gnutls_session_t s);

}  // namespace kelpa::quicconn
