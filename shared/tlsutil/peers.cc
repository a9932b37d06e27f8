// The table behind PeerPubFromContext: a bridged call's peer text ("fd:N")
// names the connection it came over, and the bridge records that
// connection's client key here before handing the connection to the server.
#include <grpcpp/server_context.h>

#include <map>
#include <mutex>

#include "shared/tlsutil/tlsutil.h"

namespace kelpa::tlsutil {

namespace {

struct Entry {
  uint64_t id;
  std::optional<std::string> pub;
  std::string remote;
};

struct Table {
  std::mutex mu;
  uint64_t next = 1;
  std::map<std::string, Entry> m;
};

Table& Peers() {
  static Table* t = new Table;  // outlives every connection, also at exit
  return *t;
}

}  // namespace

PeerRecord::PeerRecord(std::string peer, std::optional<std::string> pub, std::string remote)
    : peer_(std::move(peer)) {
  Table& t = Peers();
  std::lock_guard<std::mutex> l(t.mu);
  id_ = t.next++;
  t.m[peer_] = Entry{id_, std::move(pub), std::move(remote)};
}

PeerRecord::~PeerRecord() {
  Table& t = Peers();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.m.find(peer_);
  if (it != t.m.end() && it->second.id == id_) t.m.erase(it);
}

PeerConn PeerConnFromContext(const grpc::ServerContextBase& ctx) {
  std::string peer = ctx.peer();
  Table& t = Peers();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.m.find(peer);
  // gRPC names only descriptor-fed connections "fd:N", and the bridge
  // records each of those before its first call.
  if (it == t.m.end()) return PeerConn{0, std::nullopt, peer.rfind("fd:", 0) == 0, ""};
  return PeerConn{it->second.id, it->second.pub, false, it->second.remote};
}

std::optional<std::string> PeerPubFromContext(const grpc::ServerContextBase& ctx) {
  return PeerConnFromContext(ctx).pub;
}

}  // namespace kelpa::tlsutil
