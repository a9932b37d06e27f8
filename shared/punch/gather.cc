/*
 * Finds the addresses a UDP socket can be reached at and opens NAT mappings toward a peer's
 * addresses. Reflexive sends one STUN Binding request and reads replies until one carries the same
 * transaction id, then returns the mapped address. GatherFrom lists the machine's own addresses
 * first and appends the first public address a server reports, unless it is already listed. Spray
 * repeatedly sends the fixed punch datagram to each candidate that parses as a literal address.
 */
#include "shared/punch/gather.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <thread>

#include "shared/punch/stun.h"

namespace kelpa::punch {

const std::vector<std::string>& BuiltinStunServers() {
  static const std::vector<std::string> servers = {
      "stun.cloudflare.com:3478",
      "global.stun.twilio.com:3478",
      "stun.sipgate.net:3478",
      "stun.l.google.com:19302",
  };
  return servers;
}

Result<std::string> Reflexive(UdpSocket& sock, const std::string& server, std::chrono::milliseconds limit) {
  auto to = ResolveUDP4(server);
  if (!to.ok()) return to.status();
  BindingMessage req = BindingRequest();
  // The request is sent once with no retry, so a lost request or reply means waiting out the whole
  // limit.
  if (Status st = sock.SendTo(req.data(), req.size(), *to); !st.ok()) return st;

  auto deadline = std::chrono::steady_clock::now() + limit;
  if (Status st = sock.SetReadDeadline(deadline); !st.ok()) return st;
  // Clears the deadline on every return, errors included, so later readers of the same socket do
  // not time out.
  struct ClearDeadline {
    UdpSocket& s;
    ~ClearDeadline() { (void)s.SetReadDeadline({}); }
  } clear{sock};

  uint8_t buf[1500];
  // The loop ends when an answer matches or when ReadFrom reports the deadline as an error.
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = sock.ReadFrom(buf, sizeof buf);
    if (!p.ok()) return p.status();
    // The request's transaction id is its bytes 8 to 19; replies that are not STUN or carry
    // another id are skipped.
    if (auto cand = ParseBindingResponse(buf, p->n, req.data() + 8)) return *cand;
  }
  return Status(Code::kDeadlineExceeded, "punch: no STUN response from " + server);
}

std::vector<std::string> LocalCandidates(int port) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    uint32_t ip = 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      // Only IPv4-mapped IPv6 addresses count; their last four bytes are the IPv4 address, most
      // significant byte first.
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      ip = static_cast<uint32_t>(a6.s6_addr[12]) << 24 | a6.s6_addr[13] << 16 | a6.s6_addr[14] << 8 |
           a6.s6_addr[15];
    } else {
      continue;
    }
    if ((ip >> 24) == 127) continue;
    out.push_back(Addr{ip, static_cast<uint16_t>(port)}.String());
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> GatherFrom(UdpSocket& sock, const std::vector<std::string>& servers) {
  std::vector<std::string> cands = LocalCandidates(sock.LocalAddr().port);
  for (const std::string& server : servers) {
    // A failing server can cost up to kStunLimit before the next one is tried.
    auto pub = Reflexive(sock, server, kStunLimit);
    if (!pub.ok()) continue;
    // A public address already among the local ones is not added twice; either way the search
    // stops at the first answer.
    if (std::find(cands.begin(), cands.end(), *pub) == cands.end()) cands.push_back(*pub);
    break;
  }
  return cands;
}

std::vector<std::string> Gather(UdpSocket& sock, const std::string& extra) {
  std::vector<std::string> servers = BuiltinStunServers();
  // The extra server is asked last, after every built-in one.
  if (!extra.empty()) servers.push_back(extra);
  return GatherFrom(sock, servers);
}

void Spray(UdpSocket& sock, const std::vector<std::string>& candidates, int rounds,
           std::chrono::milliseconds interval) {
  for (int r = 0; r < rounds; r++) {
    // Waits only between rounds: 6 rounds 150 ms apart take about 750 ms of sleep.
    if (r > 0) std::this_thread::sleep_for(interval);
    for (const std::string& c : candidates) {
      auto to = ParseCandidate(c);
      if (!to.ok()) continue;
      (void)sock.SendTo(kPunchDatagram.data(), kPunchDatagram.size(), *to);
    }
  }
}

}  // namespace kelpa::punch
