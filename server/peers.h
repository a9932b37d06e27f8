// Source addresses of the connections that the TLS front hands to gRPC. A
// call's peer text ("fd:N") names the socket it came over; the front records
// that socket's address before handing it on, so limits per caller can tell
// callers apart.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace grpc {
class ServerContextBase;
}

namespace kelpa::server {

// The network a source address belongs to, as limits group callers: the /24
// of an IPv4 address, the /48 of an IPv6 one (one site's allocation); an
// IPv4-mapped IPv6 address counts as its IPv4 address. Text that is no
// address is its own prefix.
std::string SourcePrefix(const std::string& ip);

class PeerAddrs {
 public:
  // Records the address of the socket; the id removes exactly this record
  // (the number may be reused by a later socket before it is removed).
  uint64_t Add(int fd, std::string ip);
  void Remove(int fd, uint64_t id);
  // The caller's source address, or "" when the call did not come through
  // the front.
  std::string Of(const grpc::ServerContextBase& ctx) const;
  // Notes that the call's connection carried a valid session token.
  void MarkAuthed(const grpc::ServerContextBase& ctx);
  bool Authed(int fd, uint64_t id) const;

 private:
  struct Entry {
    uint64_t id;
    std::string ip;
    bool authed = false;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::string, Entry> m_;
};

}  // namespace kelpa::server
