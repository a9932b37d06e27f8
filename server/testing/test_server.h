// A real kelpa-server process for tests.
//
//   auto srv = kelpa::testing::TestServer::Start();        // temp data folder,
//   ASSERT_TRUE(srv.ok()) << srv.status().message();      // 127.0.0.1:0 ports
//   auto ch = (*srv)->Channel();                           // TLS, no chain check
//   auto alice = (*srv)->NewAccount(ch, "alice");          // code from the outbox
//   grpc::ClientContext ctx;
//   kelpa::testing::Authorize(ctx, alice->token);
//
// Start runs build/bin/kelpa-server with --data, --listen and --stun, reads
// its standard error until the line "kelpa-server listening on A (stun B)"
// and learns the bound addresses from it. The process gets SIGKILL if the
// test process dies. Restart stops it (SIGTERM) and starts it again on the
// same data folder and the same addresses. Destruction stops the process and
// removes the temporary data folder (a folder given in Options is kept).
//
// Verification codes are read from DIR/sms-outbox.jsonl, which is where the
// server "sends" them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/status.h"

namespace kelpa::testing {

// The leaf certificate (PEM) that the server presented last.
struct PeerCert {
  std::mutex mu;
  std::string pem;
  std::string Get() {
    std::lock_guard<std::mutex> l(mu);
    return pem;
  }
};

struct OutboxLine {
  int64_t at = 0;
  std::string code, phone, purpose;
};

class TestServer {
 public:
  struct Options {
    std::string data_dir;  // empty: a new temporary folder, removed at the end
    std::string listen = "127.0.0.1:0";
    std::string stun = "127.0.0.1:0";
    std::vector<std::string> args;  // more command-line options
    std::string binary;  // another kelpa-server than the one built here (benchmarks)
  };
  struct Account {
    std::string user_id, token, username, phone;
  };

  static Result<std::unique_ptr<TestServer>> Start();
  static Result<std::unique_ptr<TestServer>> Start(Options opts);
  ~TestServer();

  const std::string& addr() const { return addr_; }       // "127.0.0.1:PORT"
  const std::string& stun_addr() const { return stun_; }  // "127.0.0.1:PORT"
  const std::string& data_dir() const { return opts_.data_dir; }
  // Of the server's certificate, as an agent pins it (lower-case hex SHA-256).
  const std::string& fingerprint() const { return fingerprint_; }
  int pid() const { return pid_; }  // the running process, or -1
  // Everything the process wrote to standard error so far.
  std::string log() const;

  // SIGTERM and wait; the exit status (or 128 + signal).
  Result<int> Stop();
  // Stops the server if it runs, then starts it on the same folder and
  // addresses.
  Status Restart();

  std::vector<OutboxLine> Outbox() const;
  // The code of the newest outbox line for the phone and purpose.
  Result<std::string> LatestCode(const std::string& phone, const std::string& purpose) const;

  // A new TLS channel with 64 MiB message limits. The server certificate
  // is not checked against any authority; when `cert` is given, the leaf is
  // recorded there.
  std::shared_ptr<grpc::Channel> Channel(std::shared_ptr<PeerCert> cert = nullptr) const;
  // The same, dialling `target` ("HOST:PORT") that leads to the server.
  std::shared_ptr<grpc::Channel> ChannelTo(const std::string& target, std::shared_ptr<PeerCert> cert = nullptr) const;

  // Registers a new account through SendSmsCode and Register (password
  // "pw-" + username, a phone of its own) and returns it.
  Result<Account> NewAccount(const std::shared_ptr<grpc::Channel>& ch, const std::string& username);

 private:
  TestServer() = default;
  Status Launch();
  void ReadLog(int fd);

  Options opts_;
  bool own_dir_ = false;
  std::string addr_, stun_, fingerprint_;
  int pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
  int phones_ = 0;
};

// Adds "authorization: Bearer TOKEN".
void Authorize(grpc::ClientContext& ctx, const std::string& token);

}  // namespace kelpa::testing
