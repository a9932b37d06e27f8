/*
 * Answers STUN Binding requests on one UDP socket, using a thread of its own. Loop waits on the
 * socket and on the stop waker, reads each datagram and passes it with its sender to StunAnswer.
 * StunAnswer checks the header and builds the success response, with PutAddress encoding the
 * sender's address attributes. The destructor stops the thread before closing the socket it reads.
 */
#include "server/stun.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace kelpa::server {

namespace {
// The fixed magic cookie that RFC 5389 messages carry at bytes 4 to 7.
const unsigned char kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

void Put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// One address attribute; with `mask` (cookie + transaction id) XORed in.
void PutAddress(std::string& out, unsigned type, const sockaddr* from, const unsigned char* mask) {
  unsigned char addr[16];
  size_t n;
  unsigned port;
  unsigned family;
  if (from->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(from);
    std::memcpy(addr, &in->sin_addr, 4);
    n = 4;
    port = ntohs(in->sin_port);
    family = 1;
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    std::memcpy(addr, &in6->sin6_addr, 16);
    n = 16;
    port = ntohs(in6->sin6_port);
    family = 2;
  }
  if (mask) {
    // The port is XORed with the cookie's top 16 bits. An IPv4 address is XORed with the cookie
    // alone; an IPv6 address with the cookie and the transaction id.
    port ^= 0x2112;
    for (size_t i = 0; i < n; i++) addr[i] ^= mask[i];
  }
  Put16(out, type);
  // The value holds a zero byte, the family (1 for IPv4, 2 for IPv6), the port and the address.
  // That is 8 or 20 bytes, both multiples of 4, so no padding follows.
  Put16(out, 4 + n);
  out += '\0';
  out += static_cast<char>(family);
  Put16(out, port);
  out.append(reinterpret_cast<char*>(addr), n);
}
}  // namespace

std::optional<std::string> StunAnswer(std::string_view d, const sockaddr* from) {
  if (from->sa_family != AF_INET && from->sa_family != AF_INET6) return std::nullopt;
  // An IPv4 peer on a dual-stack socket is answered as IPv4.
  sockaddr_in v4{};
  if (from->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      v4.sin_family = AF_INET;
      v4.sin_port = in6->sin6_port;
      std::memcpy(&v4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
      from = reinterpret_cast<const sockaddr*>(&v4);
    }
  }
  if (d.size() < 20) return std::nullopt;
  auto u = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if ((u(0) & 0xC0) != 0) return std::nullopt;
  if (u(0) != 0x00 || u(1) != 0x01) return std::nullopt;  // Binding request
  size_t len = (u(2) << 8) | u(3);
  // The length must cover exactly the rest of the datagram. The request's attributes themselves
  // are never read.
  if (len % 4 != 0 || 20 + len != d.size()) return std::nullopt;
  if (std::memcmp(d.data() + 4, kCookie, 4) != 0) return std::nullopt;

  unsigned char mask[16];
  std::memcpy(mask, d.data() + 4, 16);  // cookie, then transaction id
  std::string attrs;
  PutAddress(attrs, 0x0020, from, mask);
  PutAddress(attrs, 0x0001, from, nullptr);
  std::string out;
  Put16(out, 0x0101);
  Put16(out, attrs.size());
  // The response echoes the cookie and transaction id so the client can match it to its request.
  out.append(d.data() + 4, 16);
  out += attrs;
  return out;
}

Result<std::unique_ptr<StunServer>> StunServer::Listen(const HostPort& at) {
  auto fd = BindSocket(at, SOCK_DGRAM);
  if (!fd.ok()) return fd.status().Wrap("stun");
  return std::unique_ptr<StunServer>(new StunServer(*fd));
}

StunServer::~StunServer() {
  Stop();
  close(fd_);
}

void StunServer::Start() { thread_ = std::thread([this] { Loop(); }); }

void StunServer::Stop() {
  stop_.Signal();
  // The joinable check makes a second Stop, such as the destructor's, a no-op.
  if (thread_.joinable()) thread_.join();
}

void StunServer::Loop() {
  char buf[2048];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // A readable stop waker ends the thread; a poll error only retries.
    if (p[1].revents) return;
    for (;;) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Reads until recvfrom fails, then polls again. A datagram over 2048 bytes arrives cut, its
      // header length no longer matches, and StunAnswer drops it.
      if (n < 0) break;
      auto answer = StunAnswer(std::string_view(buf, static_cast<size_t>(n)), reinterpret_cast<sockaddr*>(&from));
      if (answer) sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
}

}  // namespace kelpa::server
