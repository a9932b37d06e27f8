// The server's TLS identity: an ECDSA P-256 key and a self-signed X.509
// certificate, made on first start in the data folder (server.key 0600,
// server.crt) and reused afterwards, so that the pins agents keep stay
// valid across restarts.
#pragma once

#include <string>

#include "shared/base/status.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kelpa::server {

struct Identity {
  std::string key_pem;
  std::string cert_pem;
};

Result<Identity> LoadOrCreateIdentity(const std::string& dir);
// Lower-case hex SHA-256 of the certificate's DER bytes (what agents pin).
Result<std::string> CertFingerprint(const std::string& cert_pem);
// A server context that speaks TLS 1.3 only and selects ALPN "h2".
Result<SSL_CTX*> MakeServerContext(const Identity& id);

}  // namespace kelpa::server
