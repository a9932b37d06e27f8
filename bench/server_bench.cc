// server_bench: login and "SendMessage" throughput of a real kelpa-server
// under many concurrent clients, each with a TLS connection of its own, over
// loopback inside a private network namespace (started outside one, it runs
// itself again through scripts/in-netns; needs root). Every phase is
// bounded in time; the figures go to standard output.
//
//   build/bench/server_bench [--clients 100] [--seconds 5]
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "server/testing/test_server.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::testing::Authorize;
using kelpa::testing::TestServer;
namespace v1 = kelpa::v1;

const char kInNetns[] = "KELPA_SERVER_BENCH_IN_NETNS";

struct Client {
  TestServer::Account a;
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<v1::AuthService::Stub> auth;
  std::unique_ptr<v1::SocialService::Stub> social;
  std::unique_ptr<v1::MessageService::Stub> message;
};

struct Figures {
  int64_t ok = 0, failed = 0;
  double secs = 0;  // from the start until the last call ended
  std::vector<double> ms;  // latency of each successful call
};

// Runs call(client index) on every client in a thread of its own, again and
// again, for `secs` seconds; returns what came of it for each client.
std::vector<Figures> Run(size_t clients, int secs, const std::function<grpc::Status(size_t)>& call) {
  std::vector<Figures> per(clients);
  std::atomic<bool> go{false};
  auto end = Clock::now() + std::chrono::seconds(secs) + std::chrono::milliseconds(100);
  std::vector<std::thread> th;
  for (size_t i = 0; i < clients; i++) {
    th.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        grpc::Status st = call(i);
        if (st.ok()) {
          per[i].ok++;
          per[i].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else if (per[i].failed++ == 0) {
          std::fprintf(stderr, "client %zu: %s\n", i, st.error_message().c_str());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  go = true;
  for (auto& t : th) t.join();
  double secs_taken = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& f : per) f.secs = secs_taken;
  return per;
}

// The figures of the clients that `pick` chooses, together.
Figures Sum(const std::vector<Figures>& per, const std::function<bool(size_t)>& pick = [](size_t) { return true; }) {
  Figures all;
  for (size_t i = 0; i < per.size(); i++) {
    if (!pick(i)) continue;
    all.ok += per[i].ok;
    all.failed += per[i].failed;
    all.secs = per[i].secs;
    all.ms.insert(all.ms.end(), per[i].ms.begin(), per[i].ms.end());
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

void Print(const char* what, const Figures& f) {
  auto pct = [&](double p) { return f.ms.empty() ? 0.0 : f.ms[std::min(f.ms.size() - 1, size_t(p * f.ms.size()))]; };
  std::printf("%-12s %8.1f calls/s  (%lld ok, %lld failed in %.1f s)  latency ms: p50 %.1f  p90 %.1f  p99 %.1f\n",
              what, double(f.ok) / f.secs, static_cast<long long>(f.ok), static_cast<long long>(f.failed), f.secs,
              pct(0.5), pct(0.9), pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);
  size_t clients = 100;
  int secs = 5;
  CLI::App app("kelpa-server login and SendMessage throughput", "server_bench");
  app.add_option("--clients", clients, "concurrent clients, one connection each")->check(CLI::Range(2, 120));
  app.add_option("--seconds", secs, "length of each phase")->check(CLI::Range(1, 60));
  std::string binary;
  app.add_option("--binary", binary, "another kelpa-server to measure (an older build)");
  CLI11_PARSE(app, argc, argv);
  clients &= ~size_t{1};  // in pairs of friends

  TestServer::Options o;
  o.args = {"--sms-per-source-hour", "100000"};
  o.binary = binary;
  auto srv = TestServer::Start(o);
  if (!srv.ok()) return std::fprintf(stderr, "%s\n", srv.status().message().c_str()), 1;

  std::vector<Client> cs(clients);
  for (size_t i = 0; i < clients; i++) {
    Client& c = cs[i];
    c.ch = (*srv)->Channel();
    // One by one: a crowd of new handshakes from one address is what the
    // server holds back.
    if (!c.ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      return std::fprintf(stderr, "client %zu could not connect\n", i), 1;
    }
    auto acct = (*srv)->NewAccount(c.ch, "bench" + std::to_string(i));
    if (!acct.ok()) return std::fprintf(stderr, "%s\n", acct.status().message().c_str()), 1;
    c.a = *acct;
    c.auth = v1::AuthService::NewStub(c.ch);
    c.social = v1::SocialService::NewStub(c.ch);
    c.message = v1::MessageService::NewStub(c.ch);
  }
  for (size_t i = 0; i < clients; i += 2) {
    v1::Empty e;
    grpc::ClientContext c1, c2;
    Authorize(c1, cs[i].a.token);
    Authorize(c2, cs[i + 1].a.token);
    v1::SendFriendRequestRequest rq;
    rq.set_target_user_id(cs[i + 1].a.user_id);
    v1::RespondFriendRequestRequest rs;
    rs.set_requester_user_id(cs[i].a.user_id);
    rs.set_accept(true);
    if (!cs[i].social->SendFriendRequest(&c1, rq, &e).ok() || !cs[i + 1].social->RespondFriendRequest(&c2, rs, &e).ok()) {
      return std::fprintf(stderr, "could not make friends\n"), 1;
    }
  }
  std::printf("server_bench: %zu clients, %d s a phase, %u cores\n", clients, secs, std::thread::hardware_concurrency());

  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(30); };
  auto login = [&](size_t i) {
    v1::LoginRequest r;
    r.set_username(cs[i].a.username);
    r.set_password("pw-" + cs[i].a.username);
    v1::AuthResponse resp;
    grpc::ClientContext c;
    c.set_deadline(deadline());
    return cs[i].auth->Login(&c, r, &resp);
  };
  auto send = [&](size_t i) {
    v1::SendMessageRequest r;
    r.set_target_type(v1::TARGET_USER);
    r.set_target_id(cs[i ^ 1].a.user_id);
    r.set_body("benchmark message from " + cs[i].a.username);
    v1::SendMessageResponse resp;
    grpc::ClientContext c;
    c.set_deadline(deadline());
    Authorize(c, cs[i].a.token);
    return cs[i].message->SendMessage(&c, r, &resp);
  };
  int64_t failed = 0;
  auto print = [&](const char* what, const Figures& f) {
    Print(what, f);
    failed += f.failed;
  };
  print("Login", Sum(Run(clients, secs, login)));
  print("SendMessage", Sum(Run(clients, secs, send)));
  // Half the clients log in while the other half chat.
  auto mixed = Run(clients, secs, [&](size_t i) { return i % 2 ? send(i) : login(i); });
  print("mixed Login", Sum(mixed, [](size_t i) { return i % 2 == 0; }));
  print("mixed Send", Sum(mixed, [](size_t i) { return i % 2 == 1; }));
  return failed == 0 ? 0 : 1;
}
