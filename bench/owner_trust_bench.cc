// owner_trust_bench: what strangers and colluding friends can make a real
// kelpa-agent do as a share owner, one attack after another, while the
// owner's UI and an honest friend (Bob) keep using it:
//
//   tokens   8 connections presenting random access tokens, 1,500 calls each
//   freshkeys 16 strangers from one address for 30 s, a new key and a random
//            token on every connection, while Bob (granted before, same
//            address) has 5 new tickets checked and Carol, granted during
//            it, comes from another address
//   dials    8 friend accounts holding 4 relayed dials each without TLS
//   names    9 punch offers of 48 host-name candidates each
//   devices  19 devices of one account (with her first, all the server allows), 3 punch offers each
//
// For each: the agent's RSS, threads and descriptors before, at the peak
// and 20 s after, whether the UI's SessionState and ListFriends were
// answered during it, and whether Bob was served (a file call over a direct
// connection, a relayed connection, or a punch answer with its spray).
// Runs a real kelpa-server and agent over loopback in a private network
// namespace (started outside one, it runs itself again through
// scripts/in-netns; needs root).
//
//   build/bench/owner_trust_bench [--only NAME] [--agent-bin PATH]
//
// With --agent-bin another kelpa-agent build (an older one, to compare) is
// the owner; the server is this build's either way.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>

#include "bench/benchutil.h"
#include "shared/punch/offer.h"
#include "tests/e2e_nat/signal_peer.h"
#include "tests/e2e_share/friend.h"
#include "tests/e2e_share/share_env.h"

namespace {

using namespace kelpa::testing;
namespace v1 = kelpa::v1;
using std::chrono::seconds;

const char kInNetns[] = "KELPA_OWNER_TRUST_BENCH_IN_NETNS";

std::string Offer(const std::string& session, const std::vector<std::string>& addrs) {
  return kelpa::punch::Offer{session, addrs}.Marshal();
}

struct Bench {
  std::unique_ptr<TestServer> srv;
  std::unique_ptr<Peer> alice;
  std::unique_ptr<Consumer> bob;
  std::unique_ptr<PipeClient> ui;
  std::string share;
  v1::AccessTicket ticket;
  pid_t pid = 0;
  int friends = 0;

  std::unique_ptr<Consumer> NewFriend(const std::string& name) {
    auto c = std::make_unique<Consumer>(*srv, name + std::to_string(++friends));
    alice->Ok("SendFriendRequest", {{"target_user_id", c->acct.user_id}, {"message", ""}});
    c->Accept(alice->id);
    return c;
  }
  bool Ui(const std::string& method) {
    auto r = ui->Call(method, json::object(), 10000);
    return r.is_object() && r.value("ok", false) == true;
  }
  bool UiServed() { return Ui("SessionState") && Ui("ListFriends"); }
  bool BobDirect() {
    auto c = bob->Direct(ticket.owner_addrs(0), ticket.owner_pubkey(), bob->dev);
    return c.ok() && Files(*c, ticket.token()).Listed() == std::vector<std::string>{share + ":ro"};
  }
  bool BobRelayed() {
    auto c = bob->Relay(alice->device_id, ticket.owner_pubkey(), bob->dev);
    return c.ok() && Files(*c, ticket.token()).Listed() == std::vector<std::string>{share + ":ro"};
  }
  bool BobPunched(SignalPeer& b, const std::string& session) {
    Victims mine(1);
    b.Send(alice->device_id, "punch-offer", Offer(session, mine.addrs));
    for (;;) {
      auto a = b.Next(10000);
      if (!a) return false;
      if (kelpa::punch::ParseOffer(a->payload())->s == session) break;
    }
    return mine.Settled(std::chrono::milliseconds(1000), seconds(10)) > 0;
  }
  bool Present(SignalPeer& b) {
    return WaitUntil(20000, [&] {
      b.Send(alice->device_id, "punch-offer", Offer("hello", {}));
      auto a = b.Next(1000);
      return a && a->kind() == "punch-answer";
    });
  }
};

struct Seen {
  bool ui = false, friend_served = false;
  std::string note;
};

void Report(const char* name, const Load& before, const Load& peak, const Load& after, const Seen& o) {
  std::printf("%-9s rss %6.1f/%6.1f/%6.1f MiB  threads %3d/%3d/%3d  fds %3d/%3d/%3d  UI %-3s  Bob %-3s  %s\n", name,
              before.rss_kib / 1024.0, peak.rss_kib / 1024.0, after.rss_kib / 1024.0, before.threads, peak.threads,
              after.threads, before.fds, peak.fds, after.fds, o.ui ? "yes" : "no", o.friend_served ? "yes" : "no",
              o.note.c_str());
  std::fflush(stdout);
}

Seen Tokens(Bench& b) {
  Seen o;
  // Carol becomes a friend before the flood and is granted during it.
  auto carol = b.NewFriend("carol");
  std::atomic<long> calls{0};
  std::vector<std::thread> strangers;
  // Bounded in time as well, for an agent whose calls each wait long.
  auto stop = std::chrono::steady_clock::now() + seconds(90);
  for (int i = 0; i < 8; i++) {
    strangers.emplace_back([&, i] {
      Device d;
      auto c = b.bob->Direct(b.ticket.owner_addrs(0), b.ticket.owner_pubkey(), d);
      if (!c.ok()) return;
      auto stub = v1::FileSystem::NewStub((*c)->Channel());
      for (int k = 0; k < 1500 && std::chrono::steady_clock::now() < stop; k++) {
        grpc::ClientContext cc;
        cc.AddMetadata("x-access-token", "guess-" + std::to_string(i) + "-" + std::to_string(k));
        cc.set_deadline(std::chrono::system_clock::now() + seconds(20));
        v1::StatRequest r;
        r.set_share_id(b.share);
        v1::StatResponse out;
        (void)stub->Stat(&cc, r, &out);
        calls++;
      }
    });
  }
  WaitUntil(60000, [&] { return calls > 3000; });
  o.ui = b.UiServed();
  // A friend granted during the flood, and Bob, already granted.
  auto granted = b.alice->Call("GrantShare", {{"share_id", b.share},
                                              {"grantee_type", "friend"},
                                              {"grantee_id", carol->acct.user_id},
                                              {"perm", "ro"}});
  bool carol_in = false;
  if (granted.is_object() && granted.value("ok", false)) {
    v1::AccessTicket ct = carol->Ticket(b.share);
    if (ct.owner_addrs_size() > 0) {
      auto cc = carol->Direct(ct.owner_addrs(0), ct.owner_pubkey(), carol->dev);
      carol_in = cc.ok() && Files(*cc, ct.token()).Listed() == std::vector<std::string>{b.share + ":ro"};
    }
  }
  o.friend_served = b.BobDirect();
  o.ui = b.UiServed() && o.ui;
  for (auto& t : strangers) t.join();
  o.note = std::to_string(calls.load()) + " calls; friend granted during it got in: " + (carol_in ? "yes" : "no");
  return o;
}

Seen FreshKeys(Bench& b) {
  Seen o;
  const std::string busy = "access cannot be checked now: too many checks; try again later";
  const std::string& v4 = b.ticket.owner_addrs(0);
  const std::string v6 = "[::1]" + v4.substr(v4.rfind(':'));
  auto carol = b.NewFriend("carol");
  // Bob is connected before it starts (a new connection from the strangers'
  // address would have to wait for room among theirs).
  auto bobConn = b.bob->Direct(v4, b.ticket.owner_pubkey(), b.bob->dev);
  if (bobConn.ok()) (void)Files(*bobConn, b.ticket.token()).Listed();
  std::atomic<long> conns{0}, refused{0}, held{0};
  std::atomic<bool> stop{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> strangers;
  for (int i = 0; i < 16; i++) {
    strangers.emplace_back([&, i] {
      for (long k = 0; !stop; k++) {
        Device d;
        auto c = b.bob->Direct(v4, b.ticket.owner_pubkey(), d);
        if (!c.ok()) continue;
        grpc::Status st = Files(*c, "fresh-" + std::to_string(i) + "-" + std::to_string(k)).Stat(b.share);
        if (st.error_message() == "no access") refused++;
        if (st.error_message() == busy) held++;
        conns++;
      }
    });
  }
  // Each new ticket of Bob's needs a check of its own.
  int bob_ok = 0;
  double bob_most = 0;
  for (int i = 0; i < 5 && bobConn.ok(); i++) {
    std::this_thread::sleep_for(seconds(2));
    v1::AccessTicket t = b.bob->Ticket(b.share);
    auto s = std::chrono::steady_clock::now();
    bool ok = Files(*bobConn, t.token()).Listed() == std::vector<std::string>{b.share + ":ro"};
    bob_most = std::max(bob_most, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
    bob_ok += ok;
  }
  o.ui = b.UiServed();
  b.alice->Ok("GrantShare", {{"share_id", b.share}, {"grantee_type", "friend"}, {"grantee_id", carol->acct.user_id},
                             {"perm", "ro"}});
  v1::AccessTicket ct = carol->Ticket(b.share);
  auto cs = std::chrono::steady_clock::now();
  auto cc = carol->Direct(v6, ct.owner_pubkey(), carol->dev);
  bool carol_in = cc.ok() && Files(*cc, ct.token()).Listed() == std::vector<std::string>{b.share + ":ro"};
  double carol_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cs).count();
  std::this_thread::sleep_until(t0 + seconds(30));
  stop = true;
  for (auto& t : strangers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.friend_served = bob_ok == 5;
  o.ui = b.UiServed() && o.ui;
  char note[256];
  std::snprintf(note, sizeof note,
                "%ld conns in %.0f s: %ld checked (%.1f/s), %ld told to try later; Bob's new tickets %d/5 in at most "
                "%.0f ms; Carol from another address: %s in %.0f ms",
                conns.load(), secs, refused.load(), refused / secs, held.load(), bob_ok, bob_most,
                carol_in ? "in" : "NOT in", carol_ms);
  o.note = note;
  return o;
}

Seen Dials(Bench& b) {
  Seen o;
  std::vector<std::unique_ptr<Consumer>> gang;
  for (int i = 0; i < 8; i++) {
    gang.push_back(b.NewFriend("gang"));
    // The server relays only friends who hold a grant.
    b.alice->Ok("GrantShare", {{"share_id", b.share}, {"grantee_type", "friend"},
                               {"grantee_id", gang.back()->acct.user_id}, {"perm", "ro"}});
  }
  std::vector<std::unique_ptr<HeldDials>> held;
  for (auto& g : gang)
    held.push_back(std::make_unique<HeldDials>(std::vector<std::shared_ptr<grpc::Channel>>{b.srv->Channel()},
                                               g->acct.token, b.alice->device_id, 4));
  std::this_thread::sleep_for(seconds(3));
  auto t0 = std::chrono::steady_clock::now();
  o.friend_served = b.BobRelayed();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  o.ui = b.UiServed();
  held.clear();
  o.note = "Bob's relayed dial took " + std::to_string(static_cast<int>(ms)) + " ms";
  return o;
}

Seen Names(Bench& b) {
  Seen o;
  auto mal = b.NewFriend("mallory");
  SignalPeer mp(b.srv->Channel(), mal->acct.token, mal->device_id);
  SignalPeer bp(b.srv->Channel(), b.bob->acct.token, b.bob->device_id);
  if (!b.Present(bp)) o.note = "agent never answered an offer; ";
  Victims named(1);
  std::string port = named.addrs[0].substr(named.addrs[0].rfind(':') + 1);
  std::vector<std::string> names;
  for (int i = 0; i < 47; i++) names.push_back("host" + std::to_string(i) + ".invalid:" + port);
  names.push_back("localhost:" + port);
  for (int i = 0; i < 9; i++) mp.Send(b.alice->device_id, "punch-offer", Offer("named" + std::to_string(i), names));
  o.friend_served = b.BobPunched(bp, "bob");
  o.ui = b.UiServed();
  o.note += "datagrams sent to the names: " + std::to_string(named.Settled(std::chrono::milliseconds(1000), seconds(10)));
  return o;
}

Seen Devices(Bench& b) {
  Seen o;
  auto mal = b.NewFriend("many");
  SignalPeer bp(b.srv->Channel(), b.bob->acct.token, b.bob->device_id);
  if (!b.Present(bp)) o.note = "agent never answered an offer; ";
  auto ch = b.srv->Channel();
  std::vector<std::unique_ptr<SignalPeer>> devices;
  for (int i = 0; i < 19; i++) {
    Device d;
    devices.push_back(std::make_unique<SignalPeer>(ch, mal->acct.token, mal->AddDevice(d, "m" + std::to_string(i))));
  }
  Victims many(4);
  auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < 19; i++)
      devices[i]->Send(b.alice->device_id, "punch-offer", Offer("d" + std::to_string(i * 3 + round), many.addrs));
  o.friend_served = b.BobPunched(bp, "bob");
  o.ui = b.UiServed();
  many.Settled(seconds(2), seconds(60));
  long answers = 0;
  for (auto& d : devices)
    while (d->Next(0)) answers++;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.note += "120 offers: " + std::to_string(answers) + " answered, " + std::to_string(many.got()) +
            " datagrams in " + std::to_string(static_cast<int>(secs)) + " s";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only, agent_bin;
  CLI::App app{"owner_trust_bench"};
  app.add_option("--only", only, "one attack: tokens, freshkeys, dials, names or devices");
  app.add_option("--agent-bin", agent_bin, "another kelpa-agent build to attack");
  CLI11_PARSE(app, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);
  if (!agent_bin.empty()) setenv("KELPA_AGENT_BIN", agent_bin.c_str(), 1);

  Bench b;
  auto s = StartBuiltInServer();
  if (!s.ok()) return std::fprintf(stderr, "server: %s\n", s.status().message().c_str()), 1;
  b.srv = std::move(*s);
  b.alice = std::make_unique<Peer>(*b.srv, "alice");
  b.bob = std::make_unique<Consumer>(*b.srv, "bob");
  b.alice->Ok("SendFriendRequest", {{"target_user_id", b.bob->acct.user_id}, {"message", ""}});
  b.bob->Accept(b.alice->id);
  if (!b.alice->Start()) return std::fprintf(stderr, "alice's daemon never came up\n"), 1;
  b.share = AddShare(*b.alice, "docs", b.alice->Folder("docs"));
  b.alice->Ok("GrantShare",
              {{"share_id", b.share}, {"grantee_type", "friend"}, {"grantee_id", b.bob->acct.user_id}, {"perm", "ro"}});
  b.ticket = b.bob->Ticket(b.share);
  if (b.ticket.owner_addrs_size() == 0) return std::fprintf(stderr, "no owner address in the ticket\n"), 1;
  b.pid = b.alice->agent().process().pid();
  b.ui = b.alice->Connect();
  if (!b.ui) return std::fprintf(stderr, "cannot reach alice's agent\n"), 1;
  WaitUntil(20000, [&] { return b.BobRelayed(); });

  std::printf("agent: %s\nper attack: before/peak/20 s after\n", agent_bin.empty() ? "this build" : agent_bin.c_str());
  struct Attack {
    const char* name;
    std::function<Seen(Bench&)> run;
  } attacks[] = {{"tokens", Tokens},   {"freshkeys", FreshKeys}, {"dials", Dials},
                 {"names", Names},     {"devices", Devices}};
  for (const Attack& a : attacks) {
    if (!only.empty() && only != a.name) continue;
    Load before = Load::Of(b.pid);
    Seen o;
    Load peak;
    {
      LoadWatch watch(b.pid);
      o = a.run(b);
      peak = watch.most();
    }
    std::this_thread::sleep_for(seconds(20));
    if (kill(b.pid, 0) != 0) o.note += "; AGENT GONE";
    Report(a.name, before, peak, Load::Of(b.pid), o);
  }
  return 0;
}
