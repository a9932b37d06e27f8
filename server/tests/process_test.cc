// The kelpa-server process: command line, data folder, certificate, TLS.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "server/tests/fixture.h"

namespace kelpa::testing {
namespace {

// Runs kelpa-server with args to its end; returns (status, stderr).
std::pair<int, std::string> RunServer(const std::string& args) {
  // Appending 2>&1 merges stderr into the captured output, where the error texts are checked.
  std::string cmd = std::string(KELPA_SERVER_BIN) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the wait status. A normal exit gives its code, and a death by signal is
  // reported as -1.
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string TempDir() {
  char tmpl[] = "/tmp/kelpa-process-test-XXXXXX";
  // mkdtemp fills in the Xs inside `tmpl`. The result is copied into the returned string before
  // `tmpl` goes out of scope.
  return mkdtemp(tmpl);
}

TEST(ProcessTest, BadCommandLinesAndUnusableFoldersFailClearly) {
  std::string tmp = TempDir();
  // Without --data the server must fail with usage exit code 2 and name the missing flag.
  auto [rc1, out1] = RunServer("--listen 127.0.0.1:0");
  EXPECT_EQ(rc1, 2);
  EXPECT_NE(out1.find("--data"), std::string::npos) << out1;
  auto [rc2, out2] = RunServer("--data " + tmp + " --listen nonsense");
  EXPECT_EQ(rc2, 2);
  EXPECT_NE(out2.find("invalid address \"nonsense\""), std::string::npos) << out2;
  auto [rc3, out3] = RunServer("--data " + tmp + " --bogus");
  // An unknown flag is also a usage error, exit code 2.
  EXPECT_EQ(rc3, 2);
  std::string file = tmp + "/plain-file";
  // This creates an empty regular file to pass where a folder is expected.
  std::fclose(std::fopen(file.c_str(), "w"));
  auto [rc4, out4] = RunServer("--data " + file + " --listen 127.0.0.1:0 --stun 127.0.0.1:0");
  // Unusable folders exit with 1, unlike the command-line errors above, which exit with 2.
  EXPECT_EQ(rc4, 1);
  EXPECT_NE(out4.find("is not a folder"), std::string::npos) << out4;
  std::filesystem::remove_all(tmp);
}

TEST(ProcessTest, OneServerPerDataFolder) {
  auto first = TestServer::Start();
  ASSERT_TRUE(first.ok()) << first.status().message();
  // A second process pointed at the running server's data folder must refuse to start.
  auto [rc, out] = RunServer("--data " + (*first)->data_dir() + " --listen 127.0.0.1:0 --stun 127.0.0.1:0");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("in use by another kelpa-server"), std::string::npos) << out;
}

TEST(ProcessTest, StopsCleanlyOnSignalsAndKeepsItsCertificate) {
  auto srv = TestServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  TestServer& s = **srv;
  EXPECT_NE(s.log().find("kelpa-server listening on 127.0.0.1:"), std::string::npos);
  // `cert` is handed to the channel, and its Get() is then expected to yield the server's
  // certificate as PEM.
  auto cert = std::make_shared<PeerCert>();
  auto call = [&] {
    auto stub = v1::AuthService::NewStub(s.Channel(cert));
    v1::LoginRequest r;
    r.set_username("nobody");
    v1::AuthResponse resp;
    grpc::ClientContext c;
    // Logging in as an unknown user must fail with UNAUTHENTICATED. Getting that answer proves a
    // full TLS and RPC round trip.
    return stub->Login(&c, r, &resp).error_code();
  };
  ASSERT_EQ(call(), grpc::StatusCode::UNAUTHENTICATED);
  std::string pem = cert->Get();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_TRUE(s.Restart().ok());
  EXPECT_EQ(call(), grpc::StatusCode::UNAUTHENTICATED);
  // The server presents the identical certificate after a restart, so a client that remembers it
  // still connects.
  EXPECT_EQ(cert->Get(), pem) << "the same certificate after a restart";
  auto rc = s.Stop();
  ASSERT_TRUE(rc.ok());
  // A clean stop exits with 0 and logs that it stopped.
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(s.log().find("kelpa-server stopped"), std::string::npos);
}

TEST(ProcessTest, SpeaksOnlyTls13WithH2) {
  auto srv = TestServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  std::string addr = (*srv)->addr();
  // The port is the part after the last colon of the listening address.
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto handshake = [&](int max_version, const char* alpn, std::string* proto) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Capping the client's highest TLS version at 1.2 must make the handshake fail.
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // The ALPN wire format is one length byte followed by the protocol name.
    std::string wire = std::string(1, static_cast<char>(strlen(alpn))) + alpn;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only when the handshake completes.
    ok = ok && SSL_connect(ssl) == 1;
    if (ok && proto) {
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl, &p, &len);
      *proto = std::string(reinterpret_cast<const char*>(p), len) + "/" + SSL_get_version(ssl);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    return ok;
  };
  std::string proto;
  EXPECT_TRUE(handshake(TLS1_3_VERSION, "h2", &proto));
  EXPECT_EQ(proto, "h2/TLSv1.3");
  // The server must refuse a client that offers at most TLS 1.2.
  EXPECT_FALSE(handshake(TLS1_2_VERSION, "h2", nullptr));
  // The server must refuse a client that offers only HTTP/1.1 over ALPN.
  EXPECT_FALSE(handshake(TLS1_3_VERSION, "http/1.1", nullptr));
}

}  // namespace
}  // namespace kelpa::testing
