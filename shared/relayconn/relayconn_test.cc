// Relay connections over a real RelayService stream served in-process.
#include "shared/relayconn/relayconn.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelpa::relayconn {
namespace {

// Sends a fixed script of chunks, records what the client sends, then ends.
class ScriptedRelay final : public v1::RelayService::Service {
 public:
  // Writes all three chunks before reading, so the client finds them queued; the reply ends the
  // call with OK, which the client sees as Eof.
  grpc::Status Connect(grpc::ServerContext*,
                       grpc::ServerReaderWriter<v1::RelayChunk, v1::RelayChunk>* s) override {
    for (const std::string& d : {std::string("0123456789"), std::string(), std::string("abc")}) {
      v1::RelayChunk c;
      c.set_data(d);
      s->Write(c);
    }
    v1::RelayChunk in;
    while (s->Read(&in)) {
      // The test thread reads received after the call, so access is locked.
      std::lock_guard<std::mutex> l(mu);
      received.push_back(in.data());
      if (in.data() == "bye") break;
    }
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<std::string> received;
};

class RelayConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the server pick a free port, written into port_ by BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&svc_);
    server_ = b.BuildAndStart();
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = v1::RelayService::NewStub(ch);
  }
  void TearDown() override { server_->Shutdown(); }

  std::unique_ptr<Conn> Open(bool* cancelled) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    // The raw pointer stays valid for the lambda because ClientStream owns the context and Conn's
    // destructor calls Close before its stream member is destroyed.
    grpc::ClientContext* raw = ctx.get();
    auto stream = stub_->Connect(raw);
    return New(FromClientStream(std::move(ctx), std::move(stream)), [raw, cancelled] {
      *cancelled = true;
      raw->TryCancel();
    });
  }

  ScriptedRelay svc_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::RelayService::Stub> stub_;
};

// The 4-byte buffer splits "0123456789" into "0123", "4567" and "89"; the empty chunk yields no
// piece; then "abc".
TEST_F(RelayConnTest, ReadsChunksInPiecesSkipsEmptyAndEndsWithEof) {
  bool cancelled = false;
  auto c = Open(&cancelled);
  char buf[4];
  std::vector<std::string> pieces;
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.status().IsEof()) << n.status().message();
      break;
    }
    pieces.emplace_back(buf, *n);
    // Replies are sent only after the whole script is read; "bye" makes the server end the call,
    // which gives the next Read its Eof.
    if (pieces.size() == 4) {
      // Writes go out whole, one chunk each, an empty one included.
      ASSERT_TRUE(c->Write("", 0).ok());
      EXPECT_EQ(*c->Write("hello world", 11), 11u);
      ASSERT_TRUE(c->Write("bye", 3).ok());
    }
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89", "abc"}));
  std::lock_guard<std::mutex> l(svc_.mu);
  EXPECT_EQ(svc_.received, (std::vector<std::string>{"", "hello world", "bye"}));
}

TEST_F(RelayConnTest, AddressesDeadlinesAndClose) {
  bool cancelled = false;
  auto c = Open(&cancelled);
  EXPECT_EQ(c->LocalAddr(), "relay");
  EXPECT_EQ(c->RemoteAddr(), "relay");
  EXPECT_TRUE(c->SetDeadline(std::chrono::steady_clock::now()).ok());
  EXPECT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now()).ok());
  char buf[16];
  // The first chunk arrives whole in 16 bytes despite the past deadline.
  ASSERT_TRUE(c->Read(buf, sizeof buf).ok());  // the deadline in the past has no effect
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(cancelled);
  // Close has already closed the sending side, so Send refuses.
  EXPECT_FALSE(c->Write("x", 1).ok());
}

TEST_F(RelayConnTest, CloseWakesABlockedReader) {
  bool cancelled = false;
  auto c = Open(&cancelled);
  char buf[64];
  size_t got = 0;
  // 13 bytes is the whole script: 10 plus 3, the empty chunk adding nothing.
  while (got < 13) {
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(c->Close().ok());
  });
  // The script is read out; the next read blocks until Close cancels.
  Result<size_t> n = c->Read(buf, sizeof buf);
  closer.join();
  // The cancel callback's TryCancel ends the stream with a cancelled status, which RpcError
  // reports as a failure.
  EXPECT_FALSE(n.ok());
}

}  // namespace
}  // namespace kelpa::relayconn
