#include "tests/e2e_nat/netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>

namespace kelpa::testing {

namespace {

// What runs in each namespace, in order; %I %RA %RB %HA %HB are the names.
const char* const kBuild[] = {
    // Links: internet to each router, each router to its host.
    "ip -n %I link add ea type veth peer name out netns %RA",
    "ip -n %I link add eb type veth peer name out netns %RB",
    "ip -n %RA link add in type veth peer name eth0 netns %HA",
    "ip -n %RB link add in type veth peer name eth0 netns %HB",
    "ip -n %I addr add 192.0.2.1/30 dev ea",
    "ip -n %I addr add 192.0.2.5/30 dev eb",
    "ip -n %RA addr add 192.0.2.2/30 dev out",
    "ip -n %RB addr add 192.0.2.6/30 dev out",
    "ip -n %RA addr add 10.77.1.1/24 dev in",
    "ip -n %RB addr add 10.77.2.1/24 dev in",
    "ip -n %HA addr add 10.77.1.2/24 dev eth0",
    "ip -n %HB addr add 10.77.2.2/24 dev eth0",
    "ip -n %I link set ea up",
    "ip -n %I link set eb up",
    "ip -n %RA link set out up",
    "ip -n %RA link set in up",
    "ip -n %RB link set out up",
    "ip -n %RB link set in up",
    "ip -n %HA link set eth0 up",
    "ip -n %HB link set eth0 up",
    // Only the lab's own addresses are routed; there is no default route.
    "ip -n %RA route add 192.0.2.0/24 via 192.0.2.1",
    "ip -n %RB route add 192.0.2.0/24 via 192.0.2.5",
    "ip -n %HA route add 192.0.2.0/24 via 10.77.1.1",
    "ip -n %HB route add 192.0.2.0/24 via 10.77.2.1",
    "ip netns exec %I sysctl -qw net.ipv4.ip_forward=1",
    "ip netns exec %RA sysctl -qw net.ipv4.ip_forward=1",
    "ip netns exec %RB sysctl -qw net.ipv4.ip_forward=1",
    // The internet: direct TCP between the hosts is refused; UDP between
    // them is counted.
    "ip netns exec %I iptables -A FORWARD -p tcp -j REJECT --reject-with tcp-reset",
    "ip netns exec %I iptables -A FORWARD -p udp -j ACCEPT",
};

// A home router: masquerade outwards, let in only what answers traffic
// from inside (to the router itself as well, so that an early punch
// datagram leaves no entry that would change the mapped port).
const char* const kRouter[] = {
    "iptables -t nat -A POSTROUTING -o out -j MASQUERADE",
    "iptables -A FORWARD -i out -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
    "iptables -A FORWARD -i out -j DROP",
    "iptables -A INPUT -i out -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
    "iptables -A INPUT -i out -j DROP",
};

// A host: localhost:4443 (TCP) and :4444 (UDP) lead to the server, and
// leave with the host's own address.
const char* const kHost[] = {
    "sysctl -qw net.ipv4.conf.all.route_localnet=1",
    "iptables -t nat -A OUTPUT -d 127.0.0.1/32 -p tcp --dport 4443 -j DNAT --to-destination 192.0.2.1:4443",
    "iptables -t nat -A OUTPUT -d 127.0.0.1/32 -p udp --dport 4444 -j DNAT --to-destination 192.0.2.1:4444",
    "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
};

std::string Fill(std::string cmd, const std::vector<std::string>& ns) {
  const std::pair<const char*, const std::string*> keys[] = {
      {"%RA", &ns[1]}, {"%RB", &ns[2]}, {"%HA", &ns[3]}, {"%HB", &ns[4]}, {"%I", &ns[0]}};
  for (const auto& [key, name] : keys) {
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, strlen(key), *name);
  }
  return cmd;
}

}  // namespace

NatLab::NatLab() {
  static std::atomic<int> labs{0};
  std::string base = "kelpa-nat-" + std::to_string(getpid()) + "-" + std::to_string(++labs) + "-";
  for (const char* role : {"inet", "ra", "rb", "ha", "hb"}) {
    std::string name = base + role;
    if (!Sh("ip netns add " + name)) return;
    ns_.push_back(name);
    if (!Sh("ip -n " + name + " link set lo up")) return;
  }
  for (const char* cmd : kBuild) {
    if (!Sh(Fill(cmd, ns_))) return;
  }
  for (int r : {1, 2}) {
    for (const char* cmd : kRouter) {
      if (!Sh("ip netns exec " + ns_[r] + " " + cmd)) return;
    }
  }
  for (int h : {3, 4}) {
    for (const char* cmd : kHost) {
      if (!Sh("ip netns exec " + ns_[h] + " " + cmd)) return;
    }
  }
}

NatLab::~NatLab() {
  for (const std::string& name : ns_) (void)Sh("ip netns del " + name);
}

bool NatLab::In(const std::string& ns, const std::function<void()>& fn) {
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  bool entered = target >= 0 && home >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (entered) {
    fn();
    // Staying in the lab would put this test's later work there too.
    if (setns(home, CLONE_NEWNET) != 0) abort();
  }
  if (target >= 0) close(target);
  if (home >= 0) close(home);
  return entered;
}

int64_t NatLab::ForwardedUdpBytes() {
  std::string rules;
  if (!Sh("ip netns exec " + internet() + " iptables-save -c -t filter", &rules)) return -1;
  std::smatch m;
  static const std::regex counted(R"(\[(\d+):(\d+)\] -A FORWARD -p udp -j ACCEPT)");
  if (!std::regex_search(rules, m, counted)) return -1;
  return std::stoll(m[2]);
}

bool NatLab::BlockUdp() { return Sh("ip netns exec " + internet() + " iptables -I FORWARD 1 -p udp -j DROP"); }

bool NatLab::DropUdpRandomly(double p) {
  char prob[32];
  snprintf(prob, sizeof prob, "%.4f", p);
  return Sh("ip netns exec " + internet() + " iptables -I FORWARD 1 -p udp -m statistic --mode random --probability " +
            prob + " -j DROP");
}

namespace {

// Routes towards host A's own network and a hole in router A for TCP to
// it, and the same taken back.
const char* const kDirectTcp[] = {
    "ip -n %I route add 10.77.1.0/24 via 192.0.2.2",
    "ip -n %RB route add 10.77.1.0/24 via 192.0.2.5",
    "ip -n %HB route add 10.77.1.0/24 via 10.77.2.1",
    "ip netns exec %RA iptables -I FORWARD 1 -i out -p tcp -d 10.77.1.2 -j ACCEPT",
    "ip netns exec %I iptables -D FORWARD -p tcp -j REJECT --reject-with tcp-reset",
};
const char* const kRefuseTcp[] = {
    "ip -n %I route del 10.77.1.0/24",
    "ip -n %RB route del 10.77.1.0/24",
    "ip -n %HB route del 10.77.1.0/24",
    "ip netns exec %RA iptables -D FORWARD -i out -p tcp -d 10.77.1.2 -j ACCEPT",
    "ip netns exec %I iptables -I FORWARD 1 -p tcp -j REJECT --reject-with tcp-reset",
};

}  // namespace

bool NatLab::AllowDirectTcp() {
  for (const char* cmd : kDirectTcp) {
    if (!Sh(Fill(cmd, ns_))) return false;
  }
  return true;
}

bool NatLab::RefuseDirectTcp() {
  for (const char* cmd : kRefuseTcp) {
    if (!Sh(Fill(cmd, ns_))) return false;
  }
  return true;
}

bool NatLab::Sh(const std::string& cmd, std::string* out) {
  std::string text;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int st = pclose(p);
  bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!ok && error_.empty()) error_ = cmd + ": " + text;
  if (out) *out = std::move(text);
  return ok;
}

}  // namespace kelpa::testing
