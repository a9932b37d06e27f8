// An owner's agent under the attacks that its file service must survive,
// for the tests and the benchmark alike: Alice shares "docs" read-only
// with Bob, who keeps reading, and with Mallory, who attacks; strangers
// attack without any grant. Each attack holds what it made the agent take
// for as long as its object lives, and lets go when it is dropped. Every
// socket call of an attack is bounded by a timeout.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e_share/consumer.h"
#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {

struct OwnerSide {
  // A kelpa-server, Alice's agent at that limit of open files (0: as it
  // comes) with "docs" shared, Bob and Mallory granted read-only.
  static std::unique_ptr<OwnerSide> Make(long open_files);

  // Bob, over a new direct connection, reads hello.txt whole.
  bool BobReads();
  // The UI's "SessionState" on its connection made before the attack, or
  // on a new one (as a UI that starts now): milliseconds, or -1 when no
  // answer came within timeout_ms.
  double SessionStateMs(int timeout_ms = 10000, bool fresh = false);
  bool AgentAlive() { return alice->agent().process().Running(); }
  pid_t pid() { return alice->agent().process().pid(); }

  std::unique_ptr<TestServer> srv;
  std::unique_ptr<Peer> alice;
  std::unique_ptr<Consumer> bob, mallory;
  std::string share;  // "docs": hello.txt, big.bin (16 MiB), many/ (2,000 long names)
  v1::AccessTicket bobTicket, malloryTicket;
  int port = 0;  // Alice's file service
  std::unique_ptr<PipeClient> ui;
};

struct Attack {
  std::string name;
  // Starts the attack and returns once it is in place.
  std::function<std::shared_ptr<void>(OwnerSide&)> start;
};

// Every attack, in the order the benchmark runs them.
std::vector<Attack> OwnerAttacks();

// A stranger (a key nobody granted) with conns connections to port from
// `sources` loopback addresses, each holding `streams` Write bodies of
// about 1 MiB that never end, sent as far as the owner lets them; returns
// once they are, holding the connections until dropped.
std::shared_ptr<void> StrangerWriteBodies(int port, int conns, int sources, int streams);

}  // namespace kelpa::testing
