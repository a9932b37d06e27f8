/*
 * Builds self-signed Ed25519 device certificates and the OpenSSL contexts that carry them.
 * BaseContext loads a certificate into a context that allows TLS 1.3 or later and does no session
 * reuse. ServerConfig then requires a client certificate but lets AcceptAny pass it. ClientConfig
 * stores the expected peer key in the context's ex data and installs VerifyPinned, which passes
 * the peer's DER chain to verifyLeafPub. On a rejection, VerifyPinned leaves the reason on the
 * connection, where VerifyError reads it.
 */
#include "shared/tlsutil/tlsutil.h"

#include "shared/base/hex.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace kelpa::tlsutil {

namespace {

constexpr const char* kCommonName = "kelpa-device";
constexpr std::time_t kBackdate = 3600;             // an hour, against clock skew
constexpr std::time_t kLifetime = 3650LL * 86400;  // 315,360,000 seconds

// Only the oldest queued OpenSSL error is reported, and the rest of the queue is cleared so that a
// later call does not pick up stale entries; with an empty queue the result is just what.
std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

Status Fail(const char* what) { return Status(Code::kInternal, OpenSslError(what)); }

// Parses value as an extension string without a config database and appends it at the end; the
// local extension is freed because X509_add_ext adds a copy.
bool AddExt(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The expected key of a client context, and the verdict of one handshake.
int ExpectedIndex() {
  // Created once, on first use; the free callback deletes the std::string stored in a context when
  // that SSL_CTX is freed, so ClientConfig's allocation needs no other owner.
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}
int VerdictIndex() {
  // The same scheme per connection: a verdict string stored on an SSL is deleted together with
  // that SSL.
  static int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

std::optional<std::string> RawEd25519(EVP_PKEY* pkey) {
  if (!pkey || EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return std::nullopt;
  return pub;
}

// Two passes: the first i2d_X509 call only measures, and the second writes into the string and
// advances p; an encoding failure gives an empty string.
std::string DerOf(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  return der;
}

// Server side: a certificate is required (SSL_VERIFY_FAIL_IF_NO_PEER_CERT)
// but any is accepted; the key is checked per call.
int AcceptAny(X509_STORE_CTX*, void*) { return 1; }

int VerifyPinned(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* expected = static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExpectedIndex()));
  // The untrusted stack is the chain as the peer sent it, leaf first.
  std::vector<std::string> raw;
  // The chain as sent is used when present, else only the leaf; raw stays empty when neither
  // exists, and verifyLeafPub rejects that.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(chain); i++) raw.push_back(DerOf(sk_X509_value(chain, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
    raw.push_back(DerOf(leaf));
  }
  // A context without a stored key passes an empty expected key, which fails verifyLeafPub's
  // length check against the 32-byte peer key.
  Status s = verifyLeafPub(raw, expected ? *expected : std::string());
  if (s.ok()) return 1;
  // Deleting any earlier verdict first keeps a repeated callback on the same connection from
  // losing the old string; the new one belongs to the SSL.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, VerdictIndex()));
  SSL_set_ex_data(ssl, VerdictIndex(), new std::string(s.message()));
  // Returning 0 with this error aborts the handshake, and VerifyError lets the caller report the
  // stored reason rather than the generic one.
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Result<std::shared_ptr<SSL_CTX>> BaseContext(const Certificate& cert) {
  if (!cert.leaf || !cert.key) return Status(Code::kInvalidArgument, "tlsutil: empty certificate");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) return Fail("tlsutil: new context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return Fail("tlsutil: load certificate");
  // Every connection is a fresh handshake; keeping sessions would only
  // grow memory with each connection.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // TLS 1.3 tickets are sent after the handshake; the option together with a ticket count of 0
  // stops any from being issued.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

}  // namespace

std::string Certificate::Der() const { return leaf ? DerOf(leaf.get()) : std::string(); }

Result<Certificate> SelfSigned(EVP_PKEY* key, std::time_t not_before, std::time_t not_after) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Fail("create certificate");
  X509_NAME* name = X509_get_subject_name(x.get());
  bool ed25519 = EVP_PKEY_id(key) == EVP_PKEY_ED25519;
  // Any failing step returns the same error with the first queued OpenSSL reason; the subject name
  // doubles as issuer, and Ed25519 gets a null digest because it signs the whole message itself.
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || !ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after) || X509_set_pubkey(x.get(), key) != 1 ||
      !AddExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      X509_sign(x.get(), key, ed25519 ? nullptr : EVP_sha256()) <= 0)
    return Fail("create certificate");
  // Taken last, so a failure above leaves key's count untouched; the result's shared_ptr releases
  // exactly this extra reference.
  if (EVP_PKEY_up_ref(key) != 1) return Fail("create certificate");
  return Certificate{std::shared_ptr<X509>(x.release(), X509_free), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

Result<Certificate> CertFromKey(const identity::KeyPair& kp) {
  // Only the first 32 of the 64 private bytes are handed to OpenSSL as the raw Ed25519 private
  // key.
  if (kp.Private.size() != 64) return Status(Code::kInvalidArgument, "identity: invalid private key size");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(kp.Private.data()),
                                   32),
      EVP_PKEY_free);
  if (!key) return Fail("create certificate");
  std::time_t now = std::time(nullptr);
  // With now = 1,000,000 the certificate is valid from 996,400 to 316,360,000; the unique_ptr then
  // drops this function's own key reference.
  return SelfSigned(key.get(), now - kBackdate, now + kLifetime);
}

std::string Fingerprint(const std::string& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<Config> ServerConfig(const Certificate& cert) {
  auto ctx = BaseContext(cert);
  if (!ctx.ok()) return ctx.status();
  // A client certificate is mandatory, but AcceptAny replaces chain verification, so the key must
  // be checked per call.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx->get(), AcceptAny, nullptr);
  return Config{*ctx, true};
}

Result<Config> ClientConfig(const Certificate& cert, const std::string& expected_pub) {
  auto ctx = BaseContext(cert);
  if (!ctx.ok()) return ctx.status();
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx->get(), VerifyPinned, nullptr);
  // From here the copied key is owned by the context and deleted by ExpectedIndex's free callback.
  if (SSL_CTX_set_ex_data(ctx->get(), ExpectedIndex(), new std::string(expected_pub)) != 1)
    return Fail("tlsutil: client context");
  return Config{*ctx, false};
}

Status verifyLeafPub(const std::vector<std::string>& raw_certs, const std::string& expected) {
  if (raw_certs.empty()) return Status(Code::kUnauthenticated, "tlsutil: peer presented no certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(raw_certs[0].data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(raw_certs[0].size())),
                                                   X509_free);
  if (!leaf) return Status(Code::kUnauthenticated, OpenSslError("x509: parse certificate"));
  auto pub = RawEd25519(X509_get0_pubkey(leaf.get()));
  if (!pub) return Status(Code::kUnauthenticated, "tlsutil: peer key is not ed25519");
  // The length check comes first so CRYPTO_memcmp compares equal-sized buffers, taking the same
  // time wherever they differ.
  if (expected.size() != pub->size() || CRYPTO_memcmp(expected.data(), pub->data(), pub->size()) != 0)
    return Status(Code::kUnauthenticated, "tlsutil: peer key does not match expected device key");
  return Status::Ok();
}

// Reads the verdict that VerifyPinned left on this connection; a connection whose check passed or
// never ran has none.
Status VerifyError(const SSL* ssl) {
  auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, VerdictIndex()));
  if (!text) return Status::Ok();
  return Status(Code::kUnauthenticated, *text);
}

std::optional<std::string> LeafEd25519Pub(const SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  return leaf ? RawEd25519(X509_get0_pubkey(leaf)) : std::nullopt;
}

}  // namespace kelpa::tlsutil
