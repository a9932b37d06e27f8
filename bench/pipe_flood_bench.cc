// pipe_flood_bench: what clients that never read their replies cost a real
// kelpa-agent. One user's agent holds a long conversation (sent by a friend
// through a real kelpa-server); then many pipe clients each ask for it
// several times and read nothing. Printed: the agent's resident memory and
// threads before, while they stay, and after they leave, and how long a
// well-behaved client's "SessionState" takes at each point. It starts the
// server and agents on the built-in address, so it runs inside a private
// network namespace: started outside one, it runs itself again through
// scripts/in-netns (needs root).
//
//   build/bench/pipe_flood_bench [--messages 2000] [--clients 80] [--asks 8]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "tests/support/e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::testing::PipeClient;
using kelpa::testing::User;

const char kInNetns[] = "KELPA_PIPE_FLOOD_BENCH_IN_NETNS";

// Milliseconds for one "SessionState", or -1 when no answer came in 10 s.
double SessionStateMs(PipeClient& c) {
  auto t0 = Clock::now();
  auto r = c.Call("SessionState", nlohmann::json::object(), 10000);
  if (!r.is_object() || r.value("ok", false) != true) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void Print(const char* when, pid_t pid, PipeClient& good) {
  kelpa::bench::Sample s = kelpa::bench::Take(pid);
  double ms = SessionStateMs(good);
  if (ms < 0) {
    std::printf("%-28s rss %7.1f MiB  threads %4d  SessionState: no answer within 10 s\n", when, s.rss_mib(),
                s.threads);
  } else {
    std::printf("%-28s rss %7.1f MiB  threads %4d  SessionState %.2f ms\n", when, s.rss_mib(), s.threads, ms);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000, clients = 80, asks = 8;
  CLI::App app{"pipe_flood_bench"};
  app.add_option("--messages", messages, "messages in the conversation");
  app.add_option("--clients", clients, "pipe clients that never read");
  app.add_option("--asks", asks, "GetConversation requests each of them sends");
  CLI11_PARSE(app, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);

  auto srv = kelpa::testing::StartBuiltInServer();
  if (!srv.ok()) return std::fprintf(stderr, "server: %s\n", srv.status().message().c_str()), 1;
  User a, b;
  if (!a.RegisterAndStart(**srv, "floodsender").ok() || !b.RegisterAndStart(**srv, "floodowner").ok())
    return std::fprintf(stderr, "register failed\n"), 1;
  kelpa::testing::MakeFriends(a, b);
  const std::string body(200, 'x');
  for (int i = 0; i < messages; ++i)
    a.Ok("SendMessage", {{"target_type", "user"}, {"target_id", b.id}, {"body", body}});
  const nlohmann::json key = {{"key", "user:" + a.id}};
  size_t reply = 0;
  bool stored = kelpa::testing::WaitUntil(60000, [&] {
    auto r = b.Call("GetConversation", key);
    reply = r.dump().size();
    return r["result"]["messages"].size() >= static_cast<size_t>(messages);
  });
  if (!stored) return std::fprintf(stderr, "the conversation never reached %d messages\n", messages), 1;
  std::printf("conversation: %d messages, reply %.1f KiB; %d clients x %d requests, never reading\n", messages,
              static_cast<double>(reply) / 1024, clients, asks);

  const pid_t pid = b.agent().process().pid();
  auto good = b.Connect();
  if (!good) return std::fprintf(stderr, "cannot connect\n"), 1;
  Print("before", pid, *good);

  std::string lines;
  for (int i = 0; i < asks; ++i) {
    nlohmann::json req = {{"id", i}, {"method", "GetConversation"}, {"params", key}, {"token", b.agent().token()}};
    lines += req.dump() + "\n";
  }
  std::vector<std::unique_ptr<PipeClient>> silent;
  for (int i = 0; i < clients; ++i) {
    silent.push_back(b.Connect());
    if (!silent.back()) return std::fprintf(stderr, "cannot connect client %d\n", i), 1;
    std::thread([c = silent.back().get(), &lines] { (void)c->Send(lines); }).detach();
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Print("clients there, 3 s", pid, *good);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  Print("clients there, 10 s", pid, *good);
  silent.clear();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Print("clients gone, 3 s", pid, *good);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  Print("clients gone, 33 s", pid, *good);
  return 0;
}
