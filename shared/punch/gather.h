// Learning and opening the socket's addresses: the STUN probe, the
// candidate list and the punch spray.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/status.h"
#include "shared/punch/socket.h"

namespace kelpa::punch {

// Sent towards the other side's candidates; only the NAT mapping it opens
// matters, no receiver looks at it.
inline constexpr std::string_view kPunchDatagram = "kelpa-punch";
inline constexpr std::chrono::seconds kStunLimit{2};

// The public STUN servers ("host:port"), in the order they are asked. The
// first one also receives the punch socket's keep-alives.
const std::vector<std::string>& BuiltinStunServers();

// The socket's public address as seen by server ("host:port"), waiting at
// most limit. The socket's read deadline is cleared on every way out.
Result<std::string> Reflexive(UdpSocket& sock, const std::string& server, std::chrono::milliseconds limit);

// "a.b.c.d:port" for every non-loopback IPv4 address of the machine, in
// the order the system lists them; empty when they cannot be listed.
std::vector<std::string> LocalCandidates(int port);

// The socket's candidates: its local ones, then at most one public
// address learned from the first of the built-in servers and extra (when
// not empty) that answers within two seconds.
std::vector<std::string> Gather(UdpSocket& sock, const std::string& extra);
// The same with the servers given.
std::vector<std::string> GatherFrom(UdpSocket& sock, const std::vector<std::string>& servers);

// Sends one punch datagram to every candidate, rounds times, interval
// apart (no wait after the last round). Candidates that are not address
// texts (ParseCandidate) are skipped and send failures ignored.
void Spray(UdpSocket& sock, const std::vector<std::string>& candidates, int rounds,
           std::chrono::milliseconds interval);

}  // namespace kelpa::punch
