/*
 * Runs a kelpa-server child process for tests and reaches it over TLS gRPC. Start prepares a data
 * folder and calls Launch, which forks and execs the binary with standard error piped to a reader
 * thread that appends to log_ under mu_. Launch then polls that log until the listening line
 * yields addr_, stun_ and the fingerprint. Stop and Restart signal and reap the same pid_, and
 * later launches reuse the learned addresses. Outbox and LatestCode read sms-outbox.jsonl from the
 * data folder, and NewAccount joins a channel, SendSmsCode, that outbox and Register into a ready
 * account.
 */
#include "server/testing/test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::testing {

namespace {

// Accepts every server certificate and, when a PeerCert is given, copies the leaf's PEM into it
// under its mutex; it is the only check a ChannelTo channel makes, since that channel turns the
// chain check off.
class Recorder : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit Recorder(std::shared_ptr<PeerCert> cert) : cert_(std::move(cert)) {}
  // Returning true tells gRPC the check finished synchronously with sync_status, so the callback
  // is never used.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    if (cert_) {
      std::lock_guard<std::mutex> l(cert_->mu);
      cert_->pem = std::string(req->peer_cert().data(), req->peer_cert().size());
    }
    *sync_status = grpc::Status::OK;
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<PeerCert> cert_;
};

// Prefixes of lines the server writes to standard error; sizeof minus one is each prefix's length
// without the terminating NUL.
const char kListening[] = "kelpa-server listening on ";
const char kCertificate[] = "certificate sha256 ";

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start() { return Start(Options{}); }

Result<std::unique_ptr<TestServer>> TestServer::Start(Options opts) {
  std::unique_ptr<TestServer> s(new TestServer);
  if (opts.data_dir.empty()) {
    char tmpl[] = "/tmp/kelpa-server-test-XXXXXX";
    if (!mkdtemp(tmpl)) return Status::Error("mkdtemp failed");
    // The server gets the data subfolder of the mkdtemp folder, so the destructor removes its
    // parent, the whole temporary tree.
    opts.data_dir = std::string(tmpl) + "/data";
    s->own_dir_ = true;
  }
  s->opts_ = std::move(opts);
  if (Status st = s->Launch(); !st.ok()) return st;
  return s;
}

TestServer::~TestServer() {
  (void)Stop();
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(opts_.data_dir).parent_path(), ec);
  }
}

std::string TestServer::log() const {
  // Returned as a copy under mu_, because the reader thread appends to log_ at the same time.
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

Status TestServer::Launch() {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Status::Error("pipe failed");
  // After the first launch addr_ and stun_ hold the bound addresses, so a restart listens on the
  // same ports instead of port 0 again.
  std::string listen = addr_.empty() ? opts_.listen : addr_;
  std::string stun = stun_.empty() ? opts_.stun : stun_;
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<const char*> argv = {"kelpa-server", "--data", opts_.data_dir.c_str(), "--listen", listen.c_str(),
                                   "--stun", stun.c_str()};
  for (const std::string& a : opts_.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const char* bin = opts_.binary.empty() ? KELPA_SERVER_BIN : opts_.binary.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Status::Error("fork failed");
  if (pid == 0) {
    // SIGKILL when the parent dies; the getppid check covers a parent that died before prctl took
    // effect, when no signal would come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copy, so only fd 2 keeps the pipe across execv while both
    // original pipe ends close.
    dup2(pipefd[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execv(bin, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // The parent keeps only the read end, so ReadLog sees end of file once the child's write end is
  // closed.
  close(pipefd[1]);
  pid_ = pid;
  {
    std::lock_guard<std::mutex> l(mu_);
    log_.clear();
  }
  reader_ = std::thread([this, fd = pipefd[0]] { ReadLog(fd); });

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    size_t at = text.find(kListening);
    size_t eol = at == std::string::npos ? at : text.find('\n', at);
    if (eol != std::string::npos) {
      std::string line = text.substr(at + sizeof kListening - 1, eol - at - (sizeof kListening - 1));
      size_t paren = line.find(" (stun ");
      if (paren == std::string::npos || line.back() != ')') return Status::Error("odd start line: " + line);
      addr_ = line.substr(0, paren);
      if (size_t fp = text.find(kCertificate); fp != std::string::npos) {
        // Sixty-four characters, the length of a SHA-256 digest in hex; without a certificate line
        // fingerprint_ keeps its earlier value.
        fingerprint_ = text.substr(fp + sizeof kCertificate - 1, 64);
      }
      stun_ = line.substr(paren + 7, line.size() - paren - 8);
      return Status::Ok();
    }
    int st = 0;
    // The child has exited before announcing its addresses; its write end is closed, so joining
    // the reader returns after the last output.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return Status::Error("kelpa-server exited at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::Error("kelpa-server did not start: " + log());
}

void TestServer::ReadLog(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Interrupted reads retry; end of file or any other error ends the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> l(mu_);
    log_.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

Result<int> TestServer::Stop() {
  if (pid_ < 0) return Status::Error("not running");
  // Polls every 10 ms for up to 20 seconds after SIGTERM, then sends SIGKILL and waits without a
  // limit.
  kill(pid_, SIGTERM);
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // The exit code for a normal exit, else 128 plus the signal number, so SIGKILL gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Status TestServer::Restart() {
  if (pid_ < 0) return Launch();
  auto rc = Stop();
  if (!rc.ok()) return rc.status();
  // A nonzero status, such as 143 when SIGTERM itself ended the process, is reported with the log
  // instead of relaunching.
  if (*rc != 0) return Status::Error("kelpa-server exited with " + std::to_string(*rc) + ": " + log());
  return Launch();
}

std::vector<OutboxLine> TestServer::Outbox() const {
  std::vector<OutboxLine> out;
  std::ifstream in(opts_.data_dir + "/sms-outbox.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsed without exceptions: malformed lines are skipped, missing fields default to 0 or
    // empty, and a missing file yields an empty list.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    out.push_back({j.value("at", int64_t{0}), j.value("code", ""), j.value("phone", ""), j.value("purpose", "")});
  }
  return out;
}

Result<std::string> TestServer::LatestCode(const std::string& phone, const std::string& purpose) const {
  auto lines = Outbox();
  // Searches from the end, so the newest matching line wins when a code was asked for several
  // times.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->phone == phone && it->purpose == purpose) return it->code;
  }
  return Status(Code::kNotFound, "no " + purpose + " code for " + phone);
}

std::shared_ptr<grpc::Channel> TestServer::Channel(std::shared_ptr<PeerCert> cert) const {
  return ChannelTo(addr_, std::move(cert));
}

std::shared_ptr<grpc::Channel> TestServer::ChannelTo(const std::string& target, std::shared_ptr<PeerCert> cert) const {
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<Recorder>(std::move(cert)));
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  args.SetMaxSendMessageSize(64 << 20);
  // A fresh connection per channel, so tests see the server's current state.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::experimental::TlsCredentials(o), args);
}

Result<TestServer::Account> TestServer::NewAccount(const std::shared_ptr<grpc::Channel>& ch,
                                                   const std::string& username) {
  auto stub = kelpa::v1::AuthService::NewStub(ch);
  Account a;
  a.username = username;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Numbers come from a block chosen by the pid: pid 12345 with phones_ going to 1 gives
    // 10000000 + 345000 + 1, so "+86 13910345001"; the counter is guarded by mu_.
    a.phone = "+86 139" + std::to_string(10000000 + getpid() % 1000 * 1000 + ++phones_);
  }
  kelpa::v1::SendSmsCodeRequest sreq;
  sreq.set_phone(a.phone);
  sreq.set_purpose("register");
  kelpa::v1::Empty e;
  grpc::ClientContext c1;
  grpc::Status st = stub->SendSmsCode(&c1, sreq, &e);
  if (!st.ok()) return Status(static_cast<Code>(st.error_code()), "SendSmsCode: " + st.error_message());
  auto code = LatestCode(a.phone, "register");
  if (!code.ok()) return code.status();
  kelpa::v1::RegisterRequest r;
  r.set_username(username);
  r.set_password("pw-" + username);
  r.set_phone(a.phone);
  r.set_code(*code);
  kelpa::v1::AuthResponse resp;
  grpc::ClientContext c2;
  st = stub->Register(&c2, r, &resp);
  if (!st.ok()) return Status(static_cast<Code>(st.error_code()), "Register: " + st.error_message());
  a.user_id = resp.user_id();
  a.token = resp.token();
  return a;
}

void Authorize(grpc::ClientContext& ctx, const std::string& token) {
  ctx.AddMetadata("authorization", "Bearer " + token);
}

}  // namespace kelpa::testing
