#include "server/peers.h"

#include <grpcpp/server_context.h>

namespace kelpa::server {

uint64_t PeerAddrs::Add(int fd, std::string ip) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t id = next_++;
  m_["fd:" + std::to_string(fd)] = Entry{id, std::move(ip)};
  return id;
}

void PeerAddrs::Remove(int fd, uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find("fd:" + std::to_string(fd));
  if (it != m_.end() && it->second.id == id) m_.erase(it);
}

std::string PeerAddrs::Of(const grpc::ServerContextBase& ctx) const {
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
