// A RelayService stream of RelayChunk messages as a byte-stream connection:
// each Write is one chunk, reads hand out chunk data in order.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/base/conn.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::relayconn {

// What a relay connection needs of its stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next chunk; Status::Eof() at the end of the stream.
  virtual Status Recv(v1::RelayChunk* chunk) = 0;
  virtual Status Send(const v1::RelayChunk& chunk) = 0;
  // Closes the sending direction; may be a no-op.
  virtual void CloseSend() {}
};

// The client side of RelayService Accept or Connect. It owns the call's
// context, so cancelling it ends the stream.
std::unique_ptr<Stream> FromClientStream(
    std::unique_ptr<grpc::ClientContext> ctx,
    std::unique_ptr<grpc::ClientReaderWriter<v1::RelayChunk, v1::RelayChunk>> stream);

// The remote address of a relayed connection whose relay named the account
// it comes from: this, then the account. Any other one is just "relay".
inline constexpr char kFromAccount[] = "relay/";

class Conn final : public kelpa::Conn {
 public:
  Conn(std::unique_ptr<Stream> stream, std::function<void()> cancel, std::string remote = "relay");
  ~Conn() override;

  Result<size_t> Read(void* buf, size_t len) override;
  Result<size_t> Write(const void* buf, size_t len) override;
  Status Close() override;
  std::string LocalAddr() const override { return "relay"; }
  std::string RemoteAddr() const override { return remote_; }
  Status SetDeadline(TimePoint) override { return Status::Ok(); }
  Status SetReadDeadline(TimePoint) override { return Status::Ok(); }
  Status SetWriteDeadline(TimePoint) override { return Status::Ok(); }

 private:
  std::unique_ptr<Stream> stream_;
  std::function<void()> cancel_;
  std::string remote_;
  std::once_flag closed_;
  std::string buf_;  // the undelivered rest of the last chunk
  size_t off_ = 0;
};

// New as the other components call it.
inline std::unique_ptr<Conn> New(std::unique_ptr<Stream> stream, std::function<void()> cancel,
                                 std::string remote = "relay") {
  return std::make_unique<Conn>(std::move(stream), std::move(cancel), std::move(remote));
}

}  // namespace kelpa::relayconn
