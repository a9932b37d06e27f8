// chat_bench: the time from "SendMessage" on one agent's pipe to the event
// line on another agent's subscriber, through a real kelpa-server over
// loopback. It starts the server and both agents itself on the built-in
// address, so it runs inside a private network namespace: started outside
// one, it runs itself again through scripts/in-netns (needs root).
//
//   build/bench/chat_bench [--messages 1000]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include "bench/netns.h"
#include "tests/support/e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::testing::Subscriber;
using kelpa::testing::User;

const char kInNetns[] = "KELPA_CHAT_BENCH_IN_NETNS";

// Timestamps each event line of a subscriber as it arrives.
class Arrivals {
 public:
  explicit Arrivals(User& u) : sub_(u) {
    reader_ = std::thread([this] {
      while (!stop_) {
        if (!sub_.Next(200)) continue;
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back({Clock::now(), sub_.events().back().value("body", "")});
        cv_.notify_all();
      }
    });
  }
  ~Arrivals() {
    stop_ = true;
    reader_.join();
  }
  // When the message with this body arrived; false after a minute.
  bool Wait(const std::string& body, Clock::time_point* at) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return !got_.empty(); })) return false;
      auto [t, b] = got_.front();
      got_.pop_front();
      if (b == body) {
        *at = t;
        return true;
      }
    }
  }

 private:
  Subscriber sub_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, std::string>> got_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 1000;
  CLI::App cli{"chat_bench: SendMessage to the other agent's event line, over loopback"};
  cli.add_option("--messages", messages, "messages to time")->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RunInNetns(kInNetns, argc, argv);

  auto srv = kelpa::testing::StartBuiltInServer();
  if (!srv.ok()) return fprintf(stderr, "server: %s\n", srv.status().message().c_str()), 1;
  User a, b;
  for (auto [u, name] : {std::pair<User*, const char*>{&a, "alice"}, {&b, "bob"}}) {
    auto s = u->RegisterAndStart(**srv, name);
    if (!s.ok()) return fprintf(stderr, "%s: %s\n", name, s.message().c_str()), 1;
  }
  kelpa::testing::MakeFriends(a, b);
  Arrivals arrivals(b);

  const int warmup = 20;
  std::vector<double> ms;
  for (int i = 0; i < warmup + messages; ++i) {
    std::string body = "message " + std::to_string(i);
    auto t0 = Clock::now();
    auto r = a.Call("SendMessage", {{"target_type", "user"}, {"target_id", b.id}, {"body", body}});
    if (r.value("ok", false) != true) return fprintf(stderr, "SendMessage: %s\n", r.dump().c_str()), 1;
    Clock::time_point t1;
    if (!arrivals.Wait(body, &t1)) return fprintf(stderr, "message %d never arrived\n", i), 1;
    if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  printf("chat delivery over loopback, %d messages: median %.3f ms, p99 %.3f ms (min %.3f, max %.3f)\n", messages,
         Percentile(ms, 0.5), Percentile(ms, 0.99), *std::min_element(ms.begin(), ms.end()),
         *std::max_element(ms.begin(), ms.end()));
  return 0;
}
