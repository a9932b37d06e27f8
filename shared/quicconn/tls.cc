/*
 * Builds GnuTLS credentials and per-connection sessions set up for QUIC through ngtcp2's GnuTLS
 * glue. A client credential holds no certificate, while a server credential holds a freshly
 * generated Ed25519 key and a self-signed certificate for it. NewSession turns either into a
 * session: it picks server or client mode from the stored flag, applies the fixed TLS 1.3 priority
 * string, attaches the credentials and sets one mandatory ALPN. SelectedAlpn reads back what the
 * handshake chose.
 */
#include "shared/quicconn/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

namespace kelpa::quicconn {
namespace {

// TLS 1.3 only, the AEADs QUIC allows, and no middlebox compatibility
// records (QUIC carries no TLS records).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// Messages read "quicconn: tls: <what>: <GnuTLS error text>", always with code kInternal.
Status tlsError(const char* what, int rc) {
  return Status(Code::kInternal, std::string("quicconn: tls: ") + what + ": " + gnutls_strerror(rc));
}

// cred_ is stored as void* so the header needs no GnuTLS types, and this cast recovers it.
gnutls_certificate_credentials_t creds(void* p) { return static_cast<gnutls_certificate_credentials_t>(p); }

}  // namespace

TlsCredentials::~TlsCredentials() { gnutls_certificate_free_credentials(creds(cred_)); }

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Client() {
  gnutls_certificate_credentials_t c;
  // On failure nothing was allocated, so only the error is returned.
  if (int rc = gnutls_certificate_allocate_credentials(&c); rc != 0) return tlsError("credentials", rc);
  return std::shared_ptr<TlsCredentials>(new TlsCredentials(c, false));
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::ThrowawayServer() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t c = nullptr;
  // Releases the key and certificate on every return, the successful one included.
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{key, crt};

  // Key generation runs only if init succeeded, and a single check then reports a failure of
  // either step.
  int rc = gnutls_x509_privkey_init(&key);
  if (rc == 0) {
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  }
  if (rc != 0) return tlsError("generate key", rc);

  const unsigned char serial[] = {0x01};
  // The certificate is valid from one hour before now until 365 days after it.
  time_t now = time(nullptr);
  // Short-circuiting stops at the first failing call, leaving its code in rc. Signing with the
  // certificate itself as issuer makes it self-signed.
  if ((rc = gnutls_x509_crt_init(&crt)) != 0 || (rc = gnutls_x509_crt_set_version(crt, 3)) != 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) != 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) != 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 365 * 24 * 3600)) != 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, "CN=kelpa-quic", nullptr)) != 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) != 0 ||
      (rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0)) != 0) {
    return tlsError("certificate", rc);
  }
  if ((rc = gnutls_certificate_allocate_credentials(&c)) != 0) return tlsError("credentials", rc);
  // No TlsCredentials owns c yet, so on failure it must be freed here.
  if ((rc = gnutls_certificate_set_x509_key(c, &crt, 1, key)) != 0) {
    gnutls_certificate_free_credentials(c);
    return tlsError("set certificate", rc);
  }
  return std::shared_ptr<TlsCredentials>(new TlsCredentials(c, true));
}

Result<gnutls_session_t> TlsCredentials::NewSession(const std::string& alpn) const {
  gnutls_session_t s = nullptr;
  // Chooses server or client mode from the factory's flag, with early-data end markers and session
  // tickets turned off.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rc = gnutls_init(&s, flags);
  if (rc != 0) return tlsError("init", rc);
  rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rc != 0) {
    gnutls_deinit(s);
    return Status(Code::kInternal, "quicconn: tls: configure QUIC session failed");
  }
  // proto borrows alpn's bytes; the const_cast only fits gnutls_datum_t's non-const pointer.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // A failure in any of the three steps frees the session, so the caller receives either a fully
  // set-up session or an error.
  if ((rc = gnutls_priority_set_direct(s, kPriority, nullptr)) != 0 ||
      (rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds(cred_))) != 0 ||
      (rc = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
    gnutls_deinit(s);
    return tlsError("session", rc);
  }
  return s;
}

std::string SelectedAlpn(gnutls_session_t s) {
  gnutls_datum_t p{};
  // Returns empty when the handshake settled on no protocol.
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace kelpa::quicconn
