// gRPC inside TLS 1.3 over any byte stream (TCP, a QUIC stream, a relay
// stream, an in-memory pipe).
//
// gRPC C++ cannot dial or accept through a custom transport, so each
// connection runs TLS itself (OpenSSL on memory BIOs over the Conn) and
// hands the plaintext to gRPC through one end of a socketpair. Settings come
// from tlsutil: ServerConfig on the serving side, ClientConfig (which pins
// the peer's key) on the dialling side.
//
// Serving side, one gRPC server for every carrier:
//
//   auto started = bridge::Server::Start({.services = {&fs},
//                                         .tls = *tlsutil::ServerConfig(cert)});
//   if (!started.ok()) ...
//   std::unique_ptr<bridge::Server> srv = std::move(*started);
//   std::thread tcp([&] { srv->Serve(*tcp_listener); });        // TCP
//   std::thread pushed([&] { srv->Serve(*pushed_listener); });  // relay, QUIC
//   srv->ServeConn(std::move(conn));                            // or one by one
//   ...
//   srv->Shutdown(deadline);  // also closes both listeners; join the threads
//
// In a handler, tlsutil::PeerPubFromContext(*context) gives the caller's
// Ed25519 key (from its client certificate), and PeerConnFromContext also
// the carrier's remote address.
//
// Dialling side, one channel per connection:
//
//   auto cc = bridge::Connect(ctx, std::move(conn),
//                             *tlsutil::ClientConfig(cert, owner_pub), opts);
//   if (!cc.ok()) ...  // "tls handshake: tlsutil: peer key does not match ..."
//   FileSystem::NewStub(cc->get()->Channel());
//   ...
//   cc->get()->Close();  // or drop it
//
// A bridged channel never reconnects: when either end closes, or the
// carrier breaks, calls in flight and later calls fail with UNAVAILABLE.
// HTTP/2 keep-alive pings on both ends notice a carrier that goes silent.
// That needs gRPC's default polling engine: under its poll engine a
// channel is read only while a call on it waits, so an idle one answers
// no ping and is closed by the first unanswered one.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "shared/base/conn.h"
#include "shared/base/context.h"
#include "shared/base/listener.h"
#include "shared/base/threads.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::bridge {

// Largest message either way, for both ends.
inline constexpr int kMaxMessage = 64 << 20;

class TlsPump;

struct ServerOptions {
  // Registered on the server; not owned, and must outlive it.
  std::vector<grpc::Service*> services;
  // tlsutil::ServerConfig of the device certificate.
  tlsutil::Config tls;
  // A connection that has not finished its TLS handshake by then is closed.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(120)};
  // Called with the carrier once its handshake has succeeded, before its
  // calls are served; may be empty.
  std::function<void(Conn&)> on_handshake;
  // Pings to a client that has been quiet this long; no answer within the
  // timeout ends the connection.
  std::chrono::milliseconds keepalive_time{std::chrono::seconds(60)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
  // Called with a connection's id (tlsutil::PeerConnFromContext of its
  // calls) once it has ended, on the connection's own thread; from then on
  // its calls no longer find it. Optional; must outlive the server.
  std::function<void(uint64_t conn)> conn_ended;

  // What one connection can make the server hold; 0 leaves a limit out.
  // Connections at a time in all, and of those not yet proven (Prove) in
  // all and per source host (carriers whose remote address names no host,
  // such as the relay, count as one source but have no limit of their
  // own). Only unproven connections make room: for the limit per source
  // the oldest of that source goes, for the others the oldest of the
  // source holding the most, so that one address's many connections push
  // out each other rather than a newcomer from elsewhere. With every
  // connection proven, the newcomer is closed. Proven connections are not
  // counted per source: friends behind one address never close each
  // other's connections.
  size_t max_conns = 0;
  size_t max_unproven = 0;
  size_t max_unproven_per_source = 0;
  // Plaintext bytes an unproven connection may send; past them it is not
  // read until it is proven (or closed), so that what it makes gRPC hold,
  // and take from max_memory, stays this small.
  size_t unproven_bytes = 0;
  // A connection not proven this long after it came is closed.
  std::chrono::milliseconds prove_within{0};
  // HTTP/2 streams per connection, and the initial window of each.
  int max_streams = 0;
  int initial_window = 0;
  // Largest request message.
  int max_receive = kMaxMessage;
  // Threads serving calls, in all; a call that finds none is answered
  // RESOURCE_EXHAUSTED at once.
  int max_threads = 0;
  // Memory gRPC may take for its connections and calls, in bytes; past it
  // gRPC narrows what peers may send.
  size_t max_memory = 0;
  // A connection with a call running this long (a reply the peer does not
  // take counts as running) is ended.
  std::chrono::milliseconds call_limit{0};
  // Where the server tells of trouble it waits out (a shortage of
  // descriptors); may be empty.
  std::function<void(const std::string&)> log;
};

// The host of a remote address ("1.2.3.4:5", "[::1]:5"); empty when the
// address names none ("relay", "pipe").
std::string SourceHost(const std::string& addr);

// Runs fn once the call behind ctx is over, its reply sent or abandoned,
// when ctx is a call of a bridge Server; false (and fn dropped) otherwise.
bool AfterCall(const grpc::ServerContextBase* ctx, std::function<void()> fn);

class Server {
 public:
  // Builds and starts the gRPC server (64 MiB limits, no listening port).
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();  // Shutdown() with no deadline

  // Accepts from lis and serves every connection until lis fails or
  // Shutdown closes it. Returns the accept failure, or ok after Shutdown.
  // A passing shortage of descriptors is waited out. lis must outlive the
  // call.
  Status Serve(Listener& lis);

  // Serves one connection: the TLS handshake in a task of its own, then the
  // connection's calls. Returns at once. A connection that fails the
  // handshake, or comes after Shutdown, is closed.
  void ServeConn(ConnPtr conn);

  // Stops accepting (closes the listeners that Serve is using), lets calls
  // in flight finish (until deadline, then cancels them), ends every
  // connection and waits for its threads. Later calls do nothing.
  void Shutdown(std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

  // The connection (tlsutil::PeerConn id) has shown that it may be served:
  // it no longer makes room for others, nor has to prove itself in time,
  // nor is held to unproven_bytes.
  void Prove(uint64_t conn);
  // Connections open now (in their handshake or served).
  size_t Connections();

  grpc::Server* GrpcServer() { return grpc_.get(); }

 private:
  struct Handshaking;
  struct Entry;
  class CallWatch;
  explicit Server(ServerOptions opts);
  void HandshakeAndServe(uint64_t seq, std::shared_ptr<TlsPump> pump);
  // Makes room for a connection from source, needs mu_; whom to stop, or
  // false when there is no room.
  bool AdmitLocked(const std::string& source, std::vector<std::shared_ptr<TlsPump>>* victims);
  // The oldest unproven connection from source, or (when null) of the
  // source holding the most unproven ones; conns_.end() when none.
  std::map<uint64_t, Entry>::iterator UnprovenVictimLocked(const std::string* source);
  void DropLocked(uint64_t seq);
  void ForgetUnprovenLocked(const std::string& source);
  void Watchdog();

  ServerOptions opts_;
  std::unique_ptr<grpc::Server> grpc_;
  std::shared_ptr<ThreadCount> threads_;

  // Never held across a pump's Stop: closing a carrier may wait (a QUIC
  // one up to seconds), and every accept and call needs mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, stopped_ = false;
  std::set<Listener*> listeners_;
  std::set<Handshaking*> handshaking_;
  std::vector<std::weak_ptr<TlsPump>> pumps_;
  std::map<uint64_t, Entry> conns_;          // by arrival, oldest first
  std::map<std::string, size_t> unproven_;   // unproven connections per source host ("" for none)
  size_t unproven_total_ = 0;
  std::map<uint64_t, uint64_t> by_id_;        // PeerConn id -> arrival number
  uint64_t arrivals_ = 0;
  std::chrono::steady_clock::time_point last_short_log_{};
  std::thread watchdog_;
};

struct ClientOptions {
  // Client interceptors, in order (for example one that adds a token).
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  // Pings after this much quiet, also without calls; no answer within the
  // timeout ends the channel.
  std::chrono::milliseconds keepalive_time{std::chrono::seconds(20)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
  // The :authority of calls; default the carrier's remote address.
  std::string authority;
  // Largest reply message; what a peer sends beyond it is refused.
  int max_receive = kMaxMessage;
};

// One bridged connection as a gRPC channel. Owns the carrier.
class ClientConn {
 public:
  ~ClientConn();  // Close(), then waits for the connection's threads
  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  // Ends the connection: calls in flight and later ones fail UNAVAILABLE.
  void Close();
  std::string RemoteAddr() const { return remote_; }

 private:
  friend Result<std::unique_ptr<ClientConn>> Connect(const Context&, ConnPtr, const tlsutil::Config&, ClientOptions);
  ClientConn() = default;
  std::shared_ptr<TlsPump> pump_;
  std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
  std::shared_ptr<grpc::Channel> channel_;
  std::string remote_;
};

// Runs the TLS client handshake on conn (tls from tlsutil::ClientConfig)
// and returns a channel over it. ctx bounds the handshake only; its end
// fails it with "context canceled" or "context deadline exceeded". A peer
// whose key is refused fails with "tls handshake: " and the verifier's text.
// conn is closed on failure.
Result<std::unique_ptr<ClientConn>> Connect(const Context& ctx, ConnPtr conn, const tlsutil::Config& tls,
                                            ClientOptions opts = {});

}  // namespace kelpa::bridge
