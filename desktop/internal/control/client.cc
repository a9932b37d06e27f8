/*
 * Opens the agent's gRPC channel to the central server and watches every call on it. Dial builds
 * one shared State and hands it to both the certificate check and a per-call interceptor. The
 * check pins the server's leaf fingerprint in the config on first use and records why a handshake
 * failed. The interceptor adds the bearer token, replaces gRPC's generic handshake failure with
 * that recorded reason, and keeps a registry of live calls. Close marks State closed and cancels
 * the registered calls, and calls that start later cancel themselves.
 */
#include "desktop/internal/control/client.h"

#include "shared/tlsutil/tlsutil.h"

#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelpa::control {

namespace {
// These texts become the verdict, so they end up inside the UNAVAILABLE message a caller sees.
constexpr const char* kNoCert = "control: server presented no certificate";
constexpr const char* kChanged =
    "control: server certificate changed (possible MITM); clear server_cert_fp to re-pin";
}  // namespace

struct Client::State {
  std::shared_ptr<config::Config> cfg;
  mutable std::shared_mutex token_mu;
  std::string token;

  // The certificate check's last verdict: gRPC reports a failed handshake
  // only as a generic UNAVAILABLE, so calls pick the reason up from here.
  std::mutex verdict_mu;
  std::string verdict;

  std::mutex calls_mu;
  bool closed = false;
  // The contexts of calls that have started and not yet reached POST_RECV_STATUS; Close cancels
  // exactly these, under calls_mu.
  std::set<grpc::ClientContext*> calls;

  std::string Verdict() {
    std::lock_guard<std::mutex> l(verdict_mu);
    return verdict;
  }
  void SetVerdict(std::string v) {
    std::lock_guard<std::mutex> l(verdict_mu);
    verdict = std::move(v);
  }
};

// Reads the PEM into an X509, re-encodes it to DER and fingerprints those bytes; the BIO, the X509
// and the DER buffer allocated by i2d_X509 are each freed once no longer needed.
Result<std::string> PemFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return Status::Error("control: cannot parse server certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return Status::Error("control: cannot encode server certificate");
  std::string fp = tlsutil::Fingerprint(std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

namespace {

// Trust on first use: pin the leaf's fingerprint, then insist on it.
class PinVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PinVerifier(std::shared_ptr<Client::State> st) : st_(std::move(st)) {}

  // Returning true tells gRPC the check finished synchronously and its result is in sync_status;
  // the asynchronous callback is never used.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* req,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    *sync_status = Check(std::string(req->peer_cert().data(), req->peer_cert().size()));
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  grpc::Status Check(const std::string& pem) {
    if (pem.empty()) return Fail(kNoCert);
    auto fp = PemFingerprint(pem);
    if (!fp.ok()) return Fail(fp.status().message());
    std::string pinned;
    bool first = false;
    // The pin is read, and set when empty, inside one Set callback; pinned then holds what is
    // stored, so a first connection compares against its own fingerprint and passes, and every
    // later one must match it.
    st_->cfg->Set([&](config::ConfigData& d) {
      first = d.ServerCertFP.empty();
      if (first) d.ServerCertFP = *fp;
      pinned = d.ServerCertFP;
    });
    if (pinned != *fp) return Fail(kChanged);
    if (first) (void)st_->cfg->Save();  // a failed save only means we pin again next start
    // Clearing the verdict on success keeps a later UNAVAILABLE, such as a dropped connection,
    // from being reported as an old certificate failure.
    st_->SetVerdict("");
    return grpc::Status::OK;
  }
  grpc::Status Fail(const std::string& why) {
    st_->SetVerdict(why);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
  }

  std::shared_ptr<Client::State> st_;
};

class CallInterceptor : public grpc::experimental::Interceptor {
 public:
  // The context is registered and closed is sampled under the lock Close holds, so a call either
  // is in the set when Close cancels it or sees closed_at_start_ and cancels itself.
  CallInterceptor(grpc::experimental::ClientRpcInfo* info, std::shared_ptr<Client::State> st)
      : ctx_(info->client_context()), st_(std::move(st)) {
    std::lock_guard<std::mutex> l(st_->calls_mu);
    closed_at_start_ = st_->closed;
    st_->calls.insert(ctx_);
  }
  // gRPC destroys the interceptor only after the context's own destructor
  // has begun, so this is too late for Close; POST_RECV_STATUS, which every
  // call passes before its owner may destroy the context, already removed it.
  ~CallInterceptor() override { forget(); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using H = grpc::experimental::InterceptionHookPoints;
    if (m->QueryInterceptionHookPoint(H::PRE_SEND_INITIAL_METADATA)) {
      // The token is read at each call's start, so SetToken affects only calls begun after it; an
      // empty token sends no header at all.
      std::string tok;
      {
        std::shared_lock<std::shared_mutex> l(st_->token_mu);
        tok = st_->token;
      }
      if (!tok.empty()) m->GetSendInitialMetadata()->insert({"authorization", "Bearer " + tok});
      if (closed_at_start_) ctx_->TryCancel();
    }
    if (m->QueryInterceptionHookPoint(H::POST_RECV_STATUS)) {
      grpc::Status* s = m->GetRecvStatus();
      // The call has ended: Close must not reach its context any more.
      bool closed = forget();
      // A CANCELLED after Close gets the closing message; otherwise, with a pin mismatch the
      // verdict holds kChanged, and UNAVAILABLE becomes "connection error: ... handshake failed:
      // control: server certificate changed ...".
      if (closed && s->error_code() == grpc::StatusCode::CANCELLED) {
        *s = grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
      } else if (s->error_code() == grpc::StatusCode::UNAVAILABLE) {
        std::string v = st_->Verdict();
        if (!v.empty())
          *s = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                            "connection error: desc = \"transport: authentication handshake failed: " + v + "\"");
      }
    }
    m->Proceed();
  }

 private:
  // Takes the call out of the registry; whether the client has been closed.
  bool forget() {
    // Erasing an absent context does nothing, so the second call from the destructor is harmless.
    std::lock_guard<std::mutex> l(st_->calls_mu);
    st_->calls.erase(ctx_);
    return st_->closed;
  }

  grpc::ClientContext* ctx_;
  std::shared_ptr<Client::State> st_;
  bool closed_at_start_ = false;
};

class InterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit InterceptorFactory(std::shared_ptr<Client::State> st) : st_(std::move(st)) {}
  // gRPC takes ownership of each interceptor, one per call, and all of them share st_.
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    return new CallInterceptor(info, st_);
  }

 private:
  std::shared_ptr<Client::State> st_;
};

// Accepts host:port where everything after the last colon is one or more digits and no whitespace
// or slash appears anywhere: "host:443" and "[::1]:443" pass, while "no port", ":443", "host:" and
// "host:44a" fail.
bool PlausibleTarget(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
  for (size_t i = colon + 1; i < addr.size(); ++i)
    if (addr[i] < '0' || addr[i] > '9') return false;
  return addr.find_first_of(" \t\r\n/") == std::string::npos;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Dial(std::shared_ptr<config::Config> cfg) {
  auto st = std::make_shared<State>();
  auto d = cfg->Get();
  st->cfg = cfg;
  // The token is copied only here; later changes to the config's Token reach the client only
  // through SetToken.
  st->token = d.Token;
  if (!PlausibleTarget(d.ServerAddr)) return Status::Error("control: bad server address " + Quote(d.ServerAddr));

  grpc::experimental::TlsChannelCredentialsOptions opts;
  // gRPC's own chain and host-name checks are off, so the PinVerifier alone decides whether the
  // server is accepted.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<PinVerifier>(st));
  auto creds = grpc::experimental::TlsCredentials(opts);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  // A connection of its own: a shared one would run another client's
  // certificate check and report its verdict there.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> inter;
  inter.push_back(std::make_unique<InterceptorFactory>(st));

  std::shared_ptr<Client> c(new Client());
  c->state_ = st;
  c->conn = grpc::experimental::CreateCustomChannelWithInterceptors("dns:///" + d.ServerAddr, creds, args,
                                                                    std::move(inter));
  c->Auth = v1::AuthService::NewStub(c->conn);
  c->Social = v1::SocialService::NewStub(c->conn);
  c->Message = v1::MessageService::NewStub(c->conn);
  c->Share = v1::ShareService::NewStub(c->conn);
  c->Signal = v1::SignalService::NewStub(c->conn);
  c->Relay = v1::RelayService::NewStub(c->conn);
  return c;
}

// Dropping the last reference cancels calls still running.
Client::~Client() { (void)Close(); }

void Client::SetToken(const std::string& token) {
  std::unique_lock<std::shared_mutex> l(state_->token_mu);
  state_->token = token;
}

std::string Client::getToken() const {
  std::shared_lock<std::shared_mutex> l(state_->token_mu);
  return state_->token;
}

// Contexts leave the set at POST_RECV_STATUS, before their owners can destroy them, so TryCancel
// touches only live calls. Closing again cancels whatever is registered at that moment, and the
// result is always Ok.
Status Client::Close() {
  std::lock_guard<std::mutex> l(state_->calls_mu);
  state_->closed = true;
  for (auto* ctx : state_->calls) ctx->TryCancel();
  return Status::Ok();
}

bool Client::closed() const {
  std::lock_guard<std::mutex> l(state_->calls_mu);
  return state_->closed;
}

}  // namespace kelpa::control
