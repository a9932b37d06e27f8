/*
 * Turns a two-way gRPC RelayChunk stream into a byte-stream Conn. ClientStream wraps the client
 * reader-writer and the context it owns. It maps a failed Read to Eof or an RPC error, and one
 * mutex orders writes, WritesDone and Finish. Conn serves chunk data in pieces, sends each Write
 * as one chunk, and on Close runs the cancel callback before closing the sending side.
 */
#include "shared/relayconn/relayconn.h"

#include <cstring>

#include "shared/rpcerr/rpcerr.h"

namespace kelpa::relayconn {

namespace {

class ClientStream final : public Stream {
 public:
  ClientStream(std::unique_ptr<grpc::ClientContext> ctx,
               std::unique_ptr<grpc::ClientReaderWriter<v1::RelayChunk, v1::RelayChunk>> s)
      : ctx_(std::move(ctx)), s_(std::move(s)) {}

  // Cancelling first makes pending reads fail, so the drain in FinishOnce cannot wait on a live
  // peer.
  ~ClientStream() override {
    ctx_->TryCancel();
    FinishOnce();
  }

  Status Recv(v1::RelayChunk* chunk) override {
    if (s_->Read(chunk)) return Status::Ok();
    grpc::Status st = FinishOnce();
    // A cancelled or cleanly ended stream is the end of the connection.
    if (st.ok()) return Status::Eof();
    return RpcError(st);
  }

  Status Send(const v1::RelayChunk& chunk) override {
    std::lock_guard<std::mutex> l(write_mu_);
    if (finished_ || done_writing_) return Status(Code::kUnavailable, "relay stream closed");
    if (!s_->Write(chunk)) return Status(Code::kUnavailable, "relay stream broken");
    return Status::Ok();
  }

  void CloseSend() override {
    std::lock_guard<std::mutex> l(write_mu_);
    if (finished_ || done_writing_) return;
    done_writing_ = true;
    s_->WritesDone();
  }

 private:
  // Runs Finish at most once and returns the saved status to later callers; remaining messages are
  // read and dropped first, as gRPC expects before Finish.
  grpc::Status FinishOnce() {
    std::lock_guard<std::mutex> l(write_mu_);
    if (!finished_) {
      finished_ = true;
      v1::RelayChunk drop;
      while (s_->Read(&drop)) {
      }
      status_ = s_->Finish();
    }
    return status_;
  }

  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::RelayChunk, v1::RelayChunk>> s_;
  std::mutex write_mu_;  // one writer; Finish never overlaps a write
  bool finished_ = false;
  bool done_writing_ = false;
  grpc::Status status_;
};

}  // namespace

std::unique_ptr<Stream> FromClientStream(
    std::unique_ptr<grpc::ClientContext> ctx,
    std::unique_ptr<grpc::ClientReaderWriter<v1::RelayChunk, v1::RelayChunk>> stream) {
  return std::make_unique<ClientStream>(std::move(ctx), std::move(stream));
}

Conn::Conn(std::unique_ptr<Stream> stream, std::function<void()> cancel, std::string remote)
    : stream_(std::move(stream)), cancel_(std::move(cancel)), remote_(std::move(remote)) {}

Conn::~Conn() { (void)Close(); }

Result<size_t> Conn::Read(void* buf, size_t len) {
  // A loop rather than one check, so a chunk with empty data is skipped instead of returned as a
  // zero-byte read; with nothing buffered, even len 0 waits for a chunk.
  while (off_ >= buf_.size()) {
    v1::RelayChunk chunk;
    Status s = stream_->Recv(&chunk);
    if (!s.ok()) return s;
    buf_ = std::move(*chunk.mutable_data());
    off_ = 0;
  }
  // For example, a 10-byte chunk read with len 4 comes out as 4, 4, then 2 bytes.
  size_t n = std::min(len, buf_.size() - off_);
  std::memcpy(buf, buf_.data() + off_, n);
  off_ += n;
  return n;
}

Result<size_t> Conn::Write(const void* buf, size_t len) {
  v1::RelayChunk chunk;
  // A zero-length write still sends one empty chunk.
  chunk.set_data(static_cast<const char*>(buf), len);
  Status s = stream_->Send(chunk);
  if (!s.ok()) return s;
  return len;
}

Status Conn::Close() {
  // call_once makes a second Close do nothing and still return Ok.
  std::call_once(closed_, [&] {
    if (cancel_) cancel_();
    stream_->CloseSend();
  });
  return Status::Ok();
}

}  // namespace kelpa::relayconn
