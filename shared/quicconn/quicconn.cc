/*
 * Turns an Endpoint's QUIC connections into Conn objects. Dial and Listen each get the Endpoint
 * for a UDP socket through Endpoint::For, and every Connection they produce is wrapped in a
 * StreamConn that forwards reads, writes, deadlines and close to that Endpoint. Each StreamConn
 * shares ownership of both the Endpoint and the Connection, so both stay alive as long as any Conn
 * or Listener still uses them. The Listener keeps a cancellable Context made at Listen time: every
 * Accept waits under it, and Close cancels it before telling the Endpoint to stop listening.
 */
#include "shared/quicconn/quicconn.h"

#include "shared/quicconn/engine.h"

namespace kelpa::quicconn {
namespace {

// The first stream of one QUIC connection.
class StreamConn : public Conn {
 public:
  StreamConn(std::shared_ptr<Endpoint> ep, std::shared_ptr<Connection> c) : ep_(std::move(ep)), c_(std::move(c)) {}
  // Endpoint::Close returns at once when the connection is already closed, so running this after
  // an explicit Close does no harm.
  ~StreamConn() override { (void)Close(); }  // nobody left to tell

  Result<size_t> Read(void* buf, size_t len) override { return ep_->Read(*c_, buf, len); }
  Result<size_t> Write(const void* buf, size_t len) override { return ep_->Write(*c_, buf, len); }
  Status Close() override {
    ep_->Close(*c_);
    return Status::Ok();
  }
  std::string LocalAddr() const override { return ep_->LocalAddr(); }
  std::string RemoteAddr() const override { return ep_->RemoteAddr(*c_); }
  // The two deadlines are set one after the other under separate locks, so a waiter woken between
  // them may briefly see only the read deadline changed.
  Status SetDeadline(TimePoint t) override {
    ep_->SetReadDeadline(*c_, t);
    ep_->SetWriteDeadline(*c_, t);
    return Status::Ok();
  }
  Status SetReadDeadline(TimePoint t) override {
    ep_->SetReadDeadline(*c_, t);
    return Status::Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    ep_->SetWriteDeadline(*c_, t);
    return Status::Ok();
  }

 private:
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<Connection> c_;
};

}  // namespace

Result<ConnPtr> Dial(const Context& ctx, const punch::UdpSocketPtr& sock, const punch::Addr& peer,
                     const Options& opts) {
  auto ep = Endpoint::For(sock);
  if (!ep.ok()) return ep.status();
  auto c = (*ep)->Connect(ctx, peer, opts.alpn);
  if (!c.ok()) return c.status();
  // Dial and Accept both hand the Endpoint and Connection to StreamConn, which then shares
  // ownership of them.
  return ConnPtr(new StreamConn(*ep, *c));
}

Result<std::unique_ptr<Listener>> Listen(const punch::UdpSocketPtr& sock, const Options& opts) {
  auto ep = Endpoint::For(sock);
  if (!ep.ok()) return ep.status();
  // This context belongs to no caller and carries no timeout, so Accept waits until
  // Listener::Close cancels it.
  Context ctx = Context::Background().WithCancel();
  if (Status st = (*ep)->Listen(ctx, opts.alpn); !st.ok()) return st;
  return std::unique_ptr<Listener>(new Listener(*ep, ctx));
}

Listener::~Listener() { (void)Close(); }  // nobody left to tell

Result<ConnPtr> Listener::Accept() {
  auto c = ep_->Accept(ctx_);
  if (!c.ok()) return c.status();
  return ConnPtr(new StreamConn(ep_, *c));
}

std::string Listener::Addr() const { return ep_->LocalAddr(); }

Status Listener::Close() {
  // A second Close finds the context already done and returns without calling StopListening again.
  if (ctx_.Done()) return Status::Ok();
  ctx_.Cancel();
  ep_->StopListening();
  return Status::Ok();
}

}  // namespace kelpa::quicconn
