// Two hosts, each behind a home router of its own, and an "internet"
// between the routers, all made of network namespaces and veth pairs that
// this object creates and deletes again:
//
//   host A 10.77.1.2 -- 10.77.1.1 router A 192.0.2.2 --+
//                                                        internet 192.0.2.1 (server)
//   host B 10.77.2.2 -- 10.77.2.1 router B 192.0.2.6 --+  (192.0.2.5 towards B)
//
// The routers masquerade on their outside link and drop unsolicited
// inbound traffic. Nothing routes anywhere else: a packet for any other
// address dies inside the namespaces. In each host the built-in server
// address (localhost, TCP 4443 and UDP 4444) is redirected to the server.
// The internet forwards only router-to-router traffic, so its FORWARD chain
// is where the test blocks direct TCP and counts (or drops) UDP.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelpa::testing {

class NatLab {
 public:
  static constexpr char kServerIp[] = "192.0.2.1";

  NatLab();   // builds everything; see ok() and error()
  ~NatLab();  // deletes every namespace it made

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& internet() const { return ns_[0]; }
  const std::string& hostA() const { return ns_[3]; }
  const std::string& hostB() const { return ns_[4]; }

  // Runs fn with the calling thread inside the namespace, so that the
  // processes it starts live there; the thread comes back afterwards.
  bool In(const std::string& ns, const std::function<void()>& fn);

  // Bytes of UDP forwarded between the routers so far.
  int64_t ForwardedUdpBytes();
  // From now on the internet drops UDP between the routers.
  bool BlockUdp();
  // From now on the internet drops each datagram between the routers with
  // probability p (0 < p < 1), independently.
  bool DropUdpRandomly(double p);
  // Host B reaches host A over TCP across both routers, as if router A
  // forwarded a port to it; RefuseDirectTcp undoes it.
  bool AllowDirectTcp();
  bool RefuseDirectTcp();

 private:
  // Runs cmd; the first failure is kept as error().
  bool Sh(const std::string& cmd, std::string* out = nullptr);

  std::vector<std::string> ns_;  // internet, router A, router B, host A, host B
  std::string error_;
};

}  // namespace kelpa::testing
