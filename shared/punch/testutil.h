// Test helpers: a scripted STUN responder on a plain socket, so tests can
// answer with exactly the datagrams a case needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/punch/addr.h"
#include "shared/punch/stun.h"

namespace kelpa::punch::testing {

// Appends one attribute (type, length, value, zero filling to 4 bytes).
inline void AddAttr(std::vector<uint8_t>& msg, uint16_t type, const std::vector<uint8_t>& value,
                    bool pad = true) {
  msg.push_back(type >> 8);
  msg.push_back(type & 0xff);
  msg.push_back(value.size() >> 8);
  msg.push_back(value.size() & 0xff);
  msg.insert(msg.end(), value.begin(), value.end());
  if (pad) msg.resize(msg.size() + ((4 - value.size() % 4) % 4), 0);
}

// An address attribute value for family (1 IPv4, 2 IPv6), optionally XORed.
inline std::vector<uint8_t> AddrValue(const Addr& a, bool xored, uint8_t family = 1) {
  uint16_t port = xored ? a.port ^ 0x2112 : a.port;
  std::vector<uint8_t> v = {0, family, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  for (int i = 0; i < 4; i++) {
    uint8_t b = static_cast<uint8_t>(a.ip >> (24 - 8 * i));
    v.push_back(xored ? b ^ kMagicCookie[i] : b);
  }
  if (family == 2) v.resize(20, 0x11);
  return v;
}

// A STUN header for the given type and transaction id followed by attrs;
// the length field covers attrs unless lengthField is given.
inline std::vector<uint8_t> Message(uint16_t type, const uint8_t* txid, const std::vector<uint8_t>& attrs,
                                    int lengthField = -1) {
  uint16_t len = lengthField < 0 ? static_cast<uint16_t>(attrs.size()) : static_cast<uint16_t>(lengthField);
  std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  m.insert(m.end(), kMagicCookie, kMagicCookie + 4);
  m.insert(m.end(), txid, txid + 12);
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// Answers each datagram it receives with the datagrams script returns for
// the request's transaction id and sender.
class ScriptedResponder {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const uint8_t* txid, const Addr& from)>;

  explicit ScriptedResponder(Script script, const char* ip = "127.0.0.1") : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
    addr_ = Addr::FromSockaddr(sa);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string Address() const { return addr_.String(); }
  int Requests() const { return requests_; }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 20) continue;
      requests_++;
      if (!script_) continue;
      for (const auto& d : script_(buf + 8, Addr::FromSockaddr(from))) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  Addr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A responder that answers like a STUN server: one Binding success with
// the sender's address.
inline ScriptedResponder::Script EchoAddress() {
  return [](const uint8_t* txid, const Addr& from) {
    return std::vector<std::vector<uint8_t>>{BindingSuccess(txid, from)};
  };
}

}  // namespace kelpa::punch::testing
