/*
 * Records, for each front-end socket, its source address and whether a call over it authenticated.
 * Records are keyed by the "fd:N" text that gRPC reports as a call's peer. SourcePrefix maps
 * addresses to the network used for grouping.
 */
#include "server/peers.h"

#include <arpa/inet.h>
#include <grpcpp/server_context.h>

#include <cstring>

namespace kelpa::server {

std::string SourcePrefix(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const unsigned char* b = v6.s6_addr + 12;
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
    }
    in6_addr net{};
    // Keeps the first 48 bits and zeroes the rest, so 2001:db8:1:2::5 becomes "2001:db8:1::/48".
    std::memcpy(net.s6_addr, v6.s6_addr, 6);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &net, text, sizeof text);
    return std::string(text) + "/48";
  }
  return ip;
}

uint64_t PeerAddrs::Add(int fd, std::string ip) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t id = next_++;
  m_["fd:" + std::to_string(fd)] = Entry{id, std::move(ip)};
  return id;
}

void PeerAddrs::Remove(int fd, uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find("fd:" + std::to_string(fd));
  // The id check keeps a late Remove for a closed socket from erasing the record of a newer socket
  // that reuses the same number.
  if (it != m_.end() && it->second.id == id) m_.erase(it);
}

std::string PeerAddrs::Of(const grpc::ServerContextBase& ctx) const {
  // The peer text is fetched before taking the lock, which then covers only the map lookup.
  std::string peer = ctx.peer();
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(peer);
  return it == m_.end() ? "" : it->second.ip;
}

void PeerAddrs::MarkAuthed(const grpc::ServerContextBase& ctx) {
  std::string peer = ctx.peer();
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(peer);
  if (it != m_.end()) it->second.authed = true;
}

bool PeerAddrs::Authed(int fd, uint64_t id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find("fd:" + std::to_string(fd));
  return it != m_.end() && it->second.id == id && it->second.authed;
}

}  // namespace kelpa::server
