// pipe_bench: the round trip of one "SessionState" request on the agent's
// UI pipe, from a small client on one connection, against a real
// kelpa-agent (not logged in; the answer comes from its configuration).
// The agent is started inside a private network namespace: started outside
// one, the bench runs itself again through scripts/in-netns (needs root).
//
//   build/bench/pipe_bench [--calls 5000] [--avatar KiB]
//
// --avatar stores a logged-in session with an avatar of that size in the
// configuration first, so that every answer carries it.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "shared/base/base64.h"
#include "tests/support/agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::bench::Percentile;
const char kInNetns[] = "KELPA_PIPE_BENCH_IN_NETNS";

// Reads up to and including the next "\n" into line; false after 10 s or
// at the end.
bool ReadLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 5000;
  CLI::App cli{"pipe_bench: SessionState round trips on one pipe connection"};
  size_t avatarKiB = 0;
  cli.add_option("--calls", calls, "round trips to time")->check(CLI::PositiveNumber);
  cli.add_option("--avatar", avatarKiB, "avatar size in KiB of a stored session");
  CLI11_PARSE(cli, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);

  kelpa::testing::TempDir home;
  if (avatarKiB > 0) {
    std::filesystem::create_directories(home.path() + "/.config/kelpa");
    std::string avatar(avatarKiB << 10, '\0');
    for (size_t i = 0; i < avatar.size(); ++i) avatar[i] = static_cast<char>(i * 2654435761u >> 13);
    nlohmann::json cfg = {{"user_id", "u-bench"}, {"token", "bench-token"}, {"avatar", kelpa::Base64Encode(avatar)}};
    std::ofstream(home.path() + "/.config/kelpa/config.json") << cfg.dump();
  }
  kelpa::testing::Agent agent(home.path());
  if (!agent.WaitReady()) return fprintf(stderr, "agent never became ready:\n%s\n", agent.Log().c_str()), 1;
  auto client = agent.Connect();
  if (!client) return fprintf(stderr, "cannot connect to the pipe\n"), 1;
  int fd = client->conn().fd();
  std::string buf, line;
  const int warmup = 200;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < warmup + calls; ++i) {
    std::string req = "{\"id\":" + std::to_string(i + 1) + ",\"method\":\"SessionState\",\"token\":\"" + agent.token() +
                      "\"}\n";
    auto t0 = Clock::now();
    if (!client->conn().WriteAll(req).ok()) return fprintf(stderr, "write failed\n"), 1;
    if (!ReadLine(fd, buf, line)) return fprintf(stderr, "no reply to call %d\n", i + 1), 1;
    auto t1 = Clock::now();
    if (line.find("\"ok\":true") == std::string::npos) return fprintf(stderr, "reply: %s\n", line.c_str()), 1;
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  printf("SessionState on one pipe connection, avatar %zu KiB, %d calls: median %.1f us, p99 %.1f us (min %.1f, max %.1f)\n", avatarKiB, calls,
         Percentile(us, 0.5), Percentile(us, 0.99), *std::min_element(us.begin(), us.end()),
         *std::max_element(us.begin(), us.end()));
  printf("goal median <= 100 us and p99 <= 250 us: %s\n",
         Percentile(us, 0.5) <= 100 && Percentile(us, 0.99) <= 250 ? "met" : "not met");
  return 0;
}
