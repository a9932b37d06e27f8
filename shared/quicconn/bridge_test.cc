// The QUIC stream as a carrier of the bridge: gRPC inside TLS with device
// certificates, over QUIC, over the punch socket.
#include <gtest/gtest.h>

#include <thread>

#include "shared/bridge/bridge.h"
#include "shared/pb/fs_server.h"
#include "shared/punch/socket.h"
#include "shared/quicconn/quicconn.h"

namespace kelpa::quicconn {
namespace {

using namespace std::chrono_literals;

// The low byte of i * 131 repeats every 256 bytes; XOR with i >> 11 makes successive 2048-byte
// blocks differ, so a block delivered out of place fails the comparison.
std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return s;
}

// ListShares says whether the caller's certificate carries the expected
// key; Read answers with a known payload.
class Fs : public v1::UnimplementedFileSystemServer {
 public:
  explicit Fs(std::string caller) : caller_(std::move(caller)) {}
  // Compares the public key from the caller's TLS certificate with the key given at construction
  // and reports the result as the share name, so the client can check it through an ordinary call.
  grpc::Status ListShares(grpc::ServerContext* ctx, const v1::ListSharesRequest*, v1::ListSharesResponse* resp) override {
    auto pub = tlsutil::PeerPubFromContext(*ctx);
    resp->add_shares()->set_name(pub && *pub == caller_ ? "expected caller" : "another caller");
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext*, const v1::ReadRequest* req, v1::ReadResponse* resp) override {
    resp->set_data(payload(static_cast<size_t>(req->length())));
    return grpc::Status::OK;
  }

 private:
  std::string caller_;
};

TEST(QuicCarrier, PinnedCallsRunThroughTheBridge) {
  auto owner = identity::Generate();
  auto consumer = identity::Generate();
  ASSERT_TRUE(owner.ok() && consumer.ok());
  auto ownerCert = tlsutil::CertFromKey(*owner);
  auto consumerCert = tlsutil::CertFromKey(*consumer);
  ASSERT_TRUE(ownerCert.ok() && consumerCert.ok());

  // The server expects the consumer's key, so "expected caller" proves the client certificate
  // reached the service through QUIC and the bridge.
  Fs fs(consumer->Public);
  auto serverTls = tlsutil::ServerConfig(*ownerCert);
  ASSERT_TRUE(serverTls.ok());
  auto srv = bridge::Server::Start({.services = {&fs}, .tls = *serverTls});
  ASSERT_TRUE(srv.ok()) << srv.status().message();

  auto ownerSock = punch::ListenUDP("127.0.0.1:0");
  auto consumerSock = punch::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(ownerSock.ok() && consumerSock.ok());
  auto lis = Listen(*ownerSock);
  ASSERT_TRUE(lis.ok());
  std::thread serve([&] { (void)(*srv)->Serve(**lis); });
  // Its destructor shuts the server down and joins the Serve thread on every exit, including an
  // ASSERT that returns early.
  struct Stop {
    bridge::Server& srv;
    std::thread& serve;
    ~Stop() {
      srv.Shutdown();
      serve.join();
    }
  } stop{**srv, serve};

  auto conn = Dial(Context::Background().WithTimeout(5s), *consumerSock,
                   punch::Addr{0x7f000001, (*ownerSock)->LocalAddr().port});
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The client accepts only a server whose certificate carries the owner's public key.
  auto clientTls = tlsutil::ClientConfig(*consumerCert, owner->Public);
  ASSERT_TRUE(clientTls.ok());
  auto cc = bridge::Connect(Context::Background().WithTimeout(10s), std::move(*conn), *clientTls);
  ASSERT_TRUE(cc.ok()) << cc.status().message();

  auto stub = v1::FileSystem::NewStub((*cc)->Channel());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    v1::ListSharesResponse resp;
    grpc::Status s = stub->ListShares(&ctx, v1::ListSharesRequest(), &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_EQ(resp.shares_size(), 1);
    EXPECT_EQ(resp.shares(0).name(), "expected caller");
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    v1::ReadRequest req;
    // An 8 MiB response cannot fit in one datagram, so the call exercises long transfers across
    // many QUIC packets.
    req.set_length(8 << 20);
    v1::ReadResponse resp;
    grpc::Status s = stub->Read(&ctx, req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // EXPECT_TRUE on == keeps a failure from printing both 8 MiB strings, as EXPECT_EQ would.
    EXPECT_TRUE(resp.data() == payload(8 << 20));
  }
  (*cc)->Close();
}

}  // namespace
}  // namespace kelpa::quicconn
