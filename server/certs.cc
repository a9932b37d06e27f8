/*
 * Loads the server's TLS key and self-signed certificate from a directory, creating whichever is
 * missing, and builds a TLS 1.3 server context for HTTP/2 from them. LoadOrCreateIdentity settles
 * server.key first, reading or generating it, then reads server.crt and checks it against the key,
 * or makes a new certificate for that key; new files are written through WriteFileAtomic.
 * CertFingerprint gives the hex SHA-256 of the certificate's DER form. MakeServerContext parses
 * both PEMs again into a fresh context, turns off session resumption and insists on h2 by ALPN.
 */
#include "server/certs.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/random.h"

namespace kelpa::server {

namespace {

// Lets unique_ptr call the OpenSSL free function of each type, so every early return releases
// keys, certificates and BIOs.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Status SslError(const std::string& what) {
  // Only the oldest queued error goes into the message; the queue is then cleared so later calls
  // don't report stale errors.
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Status(Code::kInternal, what + ": " + buf);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The BIO owns these bytes; the string copies them before the caller frees the BIO.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status(Code::kNotFound, "read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary name and a rename, synced, so a crash leaves
// either the old file or the whole new one.
Status WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  // O_TRUNC discards a .tmp left by an earlier crash.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Status(Code::kInternal, "write " + tmp + ": " + std::strerror(errno));
  // fchmod sets the mode exactly, since the mode given to open is masked by the umask; e.g. 0600
  // for the key.
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fchmod(fd, mode) == 0 &&
            fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // After good writes the error is the rename's; otherwise e keeps the errno saved before close
    // could change it.
    if (ok) e = errno;
    unlink(tmp.c_str());
    return Status(Code::kInternal, "write " + path + ": " + std::strerror(e));
  }
  // Syncing the directory makes the rename durable; its failure is not reported because the new
  // file is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status::Ok();
}

Result<PkeyPtr> ParseKey(const std::string& pem) {
  // The BIO reads pem in place, so pem must outlive b, which it does within this function.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return SslError("parse server.key");
  return k;
}

Result<X509Ptr> ParseCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return SslError("parse server.crt");
  return c;
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<std::string> MakeCert(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return SslError("new certificate");
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which the extensions below require.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Valid from an hour back, so a client clock a little behind still accepts it, for 3650 days.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("kelpa-server"), -1, -1, 0) == 1;
  // Issuer equals subject: the certificate is self-signed with its own key.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1;
  ok = ok && AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExt(cert.get(), NID_key_usage, "critical,digitalSignature") &&
       AddExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return SslError("make certificate");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return SslError("write certificate");
  return BioText(out.get());
}

}  // namespace

Result<Identity> LoadOrCreateIdentity(const std::string& dir) {
  std::string key_path = dir + "/server.key";
  std::string cert_path = dir + "/server.crt";
  // Both files, neither, or the key alone are accepted; a certificate without its key is refused
  // because no key can be made to match it.
  bool have_key = access(key_path.c_str(), F_OK) == 0;
  bool have_cert = access(cert_path.c_str(), F_OK) == 0;
  if (have_cert && !have_key) {
    return Status(Code::kFailedPrecondition, cert_path + " exists without " + key_path);
  }
  Identity id;
  PkeyPtr key;
  if (have_key) {
    auto pem = ReadFile(key_path);
    if (!pem.ok()) return pem.status();
    auto k = ParseKey(*pem);
    if (!k.ok()) return k.status();
    id.key_pem = std::move(pem).value();
    key = std::move(k).value();
  } else {
    // The key is written before any certificate, so a stop in between leaves key-only, which the
    // next start completes.
    key.reset(EVP_EC_gen("P-256"));
    if (!key) return SslError("make server key");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return SslError("write server key");
    }
    id.key_pem = BioText(out.get());
    if (Status s = WriteFileAtomic(dir, "server.key", id.key_pem, 0600); !s.ok()) return s;
  }
  if (have_cert) {
    auto pem = ReadFile(cert_path);
    if (!pem.ok()) return pem.status();
    auto cert = ParseCert(*pem);
    if (!cert.ok()) return cert.status();
    // A certificate whose public key differs from the key, say after the key was replaced by hand,
    // is refused rather than overwritten.
    if (X509_check_private_key(cert->get(), key.get()) != 1) {
      ERR_clear_error();
      return Status(Code::kFailedPrecondition, cert_path + " does not match " + key_path);
    }
    id.cert_pem = std::move(pem).value();
  } else {
    // Also the case of a first start that stopped between the two files.
    auto pem = MakeCert(key.get());
    if (!pem.ok()) return pem.status();
    id.cert_pem = std::move(pem).value();
    if (Status s = WriteFileAtomic(dir, "server.crt", id.cert_pem, 0644); !s.ok()) return s;
  }
  return id;
}

Result<std::string> CertFingerprint(const std::string& cert_pem) {
  auto cert = ParseCert(cert_pem);
  if (!cert.ok()) return cert.status();
  unsigned char* der = nullptr;
  int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return SslError("encode certificate");
  // Hashing the DER bytes keeps the fingerprint independent of PEM line breaks and surrounding
  // text.
  std::string digest = Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return Hex(digest);
}

namespace {
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  // ALPN wire form: a length byte, then the name; the server offers only "h2".
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* sel = nullptr;
  // A client that does not offer h2 gets a fatal alert, so every connection that proceeds speaks
  // HTTP/2.
  if (SSL_select_next_proto(&sel, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

Result<SSL_CTX*> MakeServerContext(const Identity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return SslError("tls context");
  auto fail = [&](const std::string& what) {
    SSL_CTX_free(ctx);
    return SslError(what);
  };
  // Equal minimum and maximum pin the protocol to TLS 1.3.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail("tls version");
  }
  // The context takes its own references to key and certificate, so the parsed objects can be
  // freed when this returns.
  auto key = ParseKey(id.key_pem);
  auto cert = ParseCert(id.cert_pem);
  if (!key.ok() || !cert.ok()) {
    SSL_CTX_free(ctx);
    return key.ok() ? cert.status() : key.status();
  }
  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    return fail("tls identity");
  }
  // No resumption: every connection makes a full handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Lets a write that returned WANT_WRITE be retried with a different buffer address and complete
  // in parts.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, SelectH2, nullptr);
  // The caller owns the returned context and frees it with SSL_CTX_free.
  return ctx;
}

}  // namespace kelpa::server
