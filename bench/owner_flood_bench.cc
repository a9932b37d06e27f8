// owner_flood_bench: a real owner's agent, at a desktop's usual limit of
// 1,024 open files, under each attack on its file service
// (tests/e2e_share/attacks.h), each against a fresh agent. Printed per
// attack: the agent's resident memory, threads and descriptors before, at
// the peak and 10 s after the attack let go; how long the UI's
// "SessionState" took during it; whether another friend could connect and
// read; whether the agent still ran. It starts a kelpa-server and agents
// on the built-in address, so it runs inside a private network namespace:
// started outside one, it runs itself again through scripts/in-netns
// (needs root).
//
//   build/bench/owner_flood_bench [--open-files 1024] [--only TEXT] [--agent-bin PATH]
//
// With --agent-bin, another build of kelpa-agent (an older one, to
// compare) is attacked.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/benchutil.h"
#include "tests/e2e_share/attacks.h"

namespace {

using kelpa::bench::Peak;
using kelpa::bench::Sample;
using kelpa::bench::Take;
using kelpa::testing::OwnerSide;

const char kInNetns[] = "KELPA_OWNER_FLOOD_BENCH_IN_NETNS";

std::string Text(const Sample& s) {
  char b[96];
  std::snprintf(b, sizeof b, "%7.1f MiB %5d thr %5d fds", s.rss_mib(), s.threads, s.fds);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long open_files = 1024;
  std::string only, agent_bin;
  CLI::App app{"owner_flood_bench"};
  app.add_option("--open-files", open_files, "the agent's limit of open files (soft and hard)");
  app.add_option("--only", only, "run the attacks whose name holds this text");
  app.add_option("--agent-bin", agent_bin, "another kelpa-agent build to attack");
  CLI11_PARSE(app, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);
  if (!agent_bin.empty()) setenv("KELPA_AGENT_BIN", agent_bin.c_str(), 1);
  rlimit fds{20000, 20000};
  setrlimit(RLIMIT_NOFILE, &fds);

  std::printf("agent %s at %ld open files\n", agent_bin.empty() ? "of this build" : agent_bin.c_str(), open_files);
  for (const auto& attack : kelpa::testing::OwnerAttacks()) {
    if (!only.empty() && attack.name.find(only) == std::string::npos) continue;
    auto o = OwnerSide::Make(open_files);
    if (!o) return std::fprintf(stderr, "setting up the owner failed\n"), 1;
    pid_t pid = o->pid();
    bool read_before = o->BobReads();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Sample before = Take(pid);
    Sample most;
    double ui_ms, new_ui_ms;
    bool bob, alive_during;
    {
      Peak peak(pid);
      auto held = attack.start(*o);
      ui_ms = o->SessionStateMs(10000);
      new_ui_ms = o->SessionStateMs(10000, true);
      bob = o->BobReads();
      alive_during = o->AgentAlive();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      most = peak.most();
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    bool alive = o->AgentAlive();
    Sample after = alive ? Take(pid) : Sample{};
    auto answer = [](double ms) {
      char b[48];
      if (ms < 0)
        std::snprintf(b, sizeof b, "no answer in 10 s");
      else
        std::snprintf(b, sizeof b, "%.0f ms", ms);
      return std::string(b);
    };
    std::printf(
        "\n%s\n  before %s\n  peak   %s\n  after  %s\n  SessionState %s (new pipe connection: %s); another friend "
        "read: %s; agent %s\n",
        attack.name.c_str(), Text(before).c_str(), Text(most).c_str(), alive ? Text(after).c_str() : "(agent gone)",
        answer(ui_ms).c_str(), answer(new_ui_ms).c_str(), bob ? "yes" : (read_before ? "no" : "no (nor before)"),
                alive ? "running" : (alive_during ? "ended after the attack" : "ended during the attack"));
    std::fflush(stdout);
  }
  return 0;
}
