// Device certificates and the TLS settings between agents. Agents trust each
// other by device key, not by authority: each presents a self-signed
// certificate of its Ed25519 device key, the dialling side accepts only the
// key it expects, and the serving side reads the caller's key per call.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/status.h"
#include "shared/identity/keypair.h"

namespace grpc {
class ServerContextBase;
}

namespace kelpa::tlsutil {

// A TLS certificate value: a chain of exactly one certificate and its key.
struct Certificate {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;

  std::string Der() const;
};

// The device certificate of kp: X.509 v3, serial 1, subject and issuer
// CN=kelpa-device, valid from an hour ago for 3650 days, key usage digital
// signature, extended key usage server then client auth, signed by kp.
Result<Certificate> CertFromKey(const identity::KeyPair& kp);

// A self-signed certificate of any key with the device certificate's
// fields but the given validity. Ed25519 keys sign without a digest, others
// with SHA-256.
Result<Certificate> SelfSigned(EVP_PKEY* key, std::time_t not_before, std::time_t not_after);

// SHA-256 of DER bytes as 64 lower-case hex characters.
std::string Fingerprint(const std::string& der);

// TLS settings, built once per listener or per dial and not changed after.
// The SSL_CTX is shared by every connection made with it.
struct Config {
  std::shared_ptr<SSL_CTX> ctx;
  bool server = false;
};

// The file service's settings: cert is the only server certificate; a
// client certificate is required and any is accepted here (the caller's key
// is checked per call); TLS 1.3 at least.
Result<Config> ServerConfig(const Certificate& cert);

// The settings of a connection to an owner: cert is the client certificate;
// chain and name checks are replaced by verifyLeafPub(peer certs,
// expected_pub); TLS 1.3 at least; no server name.
Result<Config> ClientConfig(const Certificate& cert, const std::string& expected_pub);

// Accepts the peer when its first certificate (DER) holds exactly the
// Ed25519 key expected. Later certificates, dates, usages and the
// certificate's own signature are not looked at: the handshake itself makes
// the peer prove it holds the key.
Status verifyLeafPub(const std::vector<std::string>& raw_certs, const std::string& expected);

// The verdict of verifyLeafPub on ssl's handshake; ok when it accepted or
// did not run. Lets a failed handshake report why.
Status VerifyError(const SSL* ssl);

// The raw Ed25519 key of the peer's first certificate on ssl.
std::optional<std::string> LeafEd25519Pub(const SSL* ssl);

// The caller's Ed25519 key of an incoming call, when the call came through
// a TLS connection whose client certificate holds one.
std::optional<std::string> PeerPubFromContext(const grpc::ServerContextBase& ctx);

// The bridged connection an incoming call came over.
struct PeerConn {
  uint64_t id = 0;                 // PeerRecord::id of the connection; 0: none
  std::optional<std::string> pub;  // as PeerPubFromContext gives it
  bool ended = false;              // a bridged connection ("fd:N") that has ended
  std::string remote;              // the carrier's remote address, as recorded
};
// id 0 and ended false: the call did not come over a bridged connection.
PeerConn PeerConnFromContext(const grpc::ServerContextBase& ctx);

// Records the key of one incoming TLS connection under the peer text that
// the RPC server gives its calls (ServerContext::peer(), "fd:N" for a
// bridged connection), for PeerPubFromContext. The record lasts as long as
// this object; a later registration of the same peer text replaces it, and
// ending this one then leaves the newer record alone. Record every
// connection, also one without an Ed25519 key (pub empty), so that a call
// never sees the record of an earlier connection that had the same text.
// remote is the carrier's remote address (Conn::RemoteAddr), for whoever
// limits callers by where they come from.
class PeerRecord {
 public:
  PeerRecord(std::string peer, std::optional<std::string> pub, std::string remote = "");
  ~PeerRecord();
  PeerRecord(const PeerRecord&) = delete;
  PeerRecord& operator=(const PeerRecord&) = delete;

  // Never the same for two records in the life of the process, never 0.
  uint64_t id() const { return id_; }

 private:
  std::string peer_;
  uint64_t id_;
};

}  // namespace kelpa::tlsutil
