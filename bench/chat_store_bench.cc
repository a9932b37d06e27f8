// chat_store_bench: the agent's chat store as it grows. Alice has a
// 100-message conversation with bob and --others messages with carl on a
// real kelpa-server; the bench restarts her agent, times "Start" until all
// of them are stored again (her pump replays everything), and then times
// "GetConversation" of bob's 100 through her pipe. carl's messages are
// written straight into the server's database, so that filling it takes
// seconds rather than a send each. Runs inside a private network namespace
// (started outside one, it runs itself again through scripts/in-netns).
//
//   build/bench/chat_store_bench [--others 100000] [--calls 200]
// KELPA_AGENT_BIN names another build of the agent to compare with.
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/benchutil.h"
#include "tests/support/e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::bench::Percentile;
using kelpa::testing::User;

const char kInNetns[] = "KELPA_CHAT_STORE_BENCH_IN_NETNS";

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// n messages from `from` to `to`, as the server stores a sent one.
bool InsertMessages(const std::string& db_path, const std::string& from, const std::string& to, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 30000);
  bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* msg = nullptr;
  sqlite3_stmt* inbox = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db,
                          "INSERT INTO messages (id, sender_id, target_type, target_id, body, type, attachment_id, "
                          "file_name, file_size, client_msg_id, created_unix) "
                          "VALUES (?, ?, 1, ?, ?, '', NULL, '', 0, '', ?)",
                          -1, &msg, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT INTO inbox (user_id, seq) VALUES (?, ?)", -1, &inbox, nullptr) == SQLITE_OK;
  const int64_t now = time(nullptr);
  for (int i = 0; ok && i < n; ++i) {
    const std::string id = "bench-" + std::to_string(i), body = "第 " + std::to_string(i) + " 条消息 message #" +
                                                                 std::to_string(i) + " 🙂";
    sqlite3_bind_text(msg, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 2, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 3, to.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(msg, 4, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(msg, 5, now);
    ok = sqlite3_step(msg) == SQLITE_DONE;
    sqlite3_reset(msg);
    const int64_t seq = sqlite3_last_insert_rowid(db);
    for (const std::string* user : {&from, &to}) {
      sqlite3_bind_text(inbox, 1, user->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(inbox, 2, seq);
      ok = ok && sqlite3_step(inbox) == SQLITE_DONE;
      sqlite3_reset(inbox);
    }
  }
  sqlite3_finalize(msg);
  sqlite3_finalize(inbox);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

size_t Count(User& u, const std::string& key) {
  auto r = u.Call("GetConversation", {{"key", key}});
  return r.value("ok", false) && r["result"]["messages"].is_array() ? r["result"]["messages"].size() : 0;
}

long RssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int others = 100000, calls = 200;
  CLI::App cli{"chat_store_bench: the agent's chat store with many messages stored"};
  cli.add_option("--others", others, "messages of the other conversation")->check(CLI::PositiveNumber);
  cli.add_option("--calls", calls, "GetConversation calls to time")->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);

  auto srv = kelpa::testing::StartBuiltInServer();
  if (!srv.ok()) return fprintf(stderr, "server: %s\n", srv.status().message().c_str()), 1;
  User alice, bob, carl;
  for (auto [u, name] : {std::pair<User*, const char*>{&alice, "alice"}, {&bob, "bob"}, {&carl, "carl"}}) {
    auto s = u->RegisterAndStart(**srv, name);
    if (!s.ok()) return fprintf(stderr, "%s: %s\n", name, s.message().c_str()), 1;
  }
  kelpa::testing::MakeFriends(alice, bob);
  kelpa::testing::MakeFriends(alice, carl);
  auto t0 = Clock::now();
  if (!InsertMessages((*srv)->data_dir() + "/kelpa.db", carl.id, alice.id, others))
    return fprintf(stderr, "could not write carl's messages into the server's database\n"), 1;
  printf("%d messages written into the server's database in %.0f ms\n", others, MsSince(t0));
  // bob's come last, so that they are the last the pump replays.
  const int mine = 100;
  for (int i = 0; i < mine; ++i) {
    auto r = bob.Call("SendMessage", {{"target_type", "user"}, {"target_id", alice.id}, {"body", "hi " + std::to_string(i)}});
    if (r.value("ok", false) != true) return fprintf(stderr, "SendMessage: %s\n", r.dump().c_str()), 1;
  }

  if (!alice.RestartAgent()) return fprintf(stderr, "alice's agent did not come back\n"), 1;
  const std::string bobKey = "user:" + bob.id, carlKey = "user:" + carl.id;
  t0 = Clock::now();
  auto r = alice.Call("Start");
  if (r.value("ok", false) != true) return fprintf(stderr, "Start: %s\n", r.dump().c_str()), 1;
  while (Count(alice, bobKey) < static_cast<size_t>(mine)) {
    if (MsSince(t0) > 120000) return fprintf(stderr, "not all stored after 120 s\n"), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double storedMs = MsSince(t0);
  const size_t carls = Count(alice, carlKey);
  printf("after a restart, Start to all %d messages stored: %.0f ms (carl's: %zu; agent RSS %ld MiB)\n",
         others + mine, storedMs, carls, RssMiB(alice.agent().process().pid()));
  if (carls != static_cast<size_t>(others)) return fprintf(stderr, "carl's conversation is incomplete\n"), 1;

  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    auto c0 = Clock::now();
    const size_t n = Count(alice, bobKey);
    ms.push_back(MsSince(c0));
    if (n != static_cast<size_t>(mine)) return fprintf(stderr, "GetConversation gave %zu messages\n", n), 1;
  }
  printf("GetConversation of %d messages with %d others stored, %d calls: median %.3f ms, p99 %.3f ms\n", mine,
         others, calls, Percentile(ms, 0.5), Percentile(ms, 0.99));
  // The pipe's own round trip, for comparison.
  ms.clear();
  for (int i = 0; i < calls; ++i) {
    auto c0 = Clock::now();
    (void)alice.Call("SessionState");
    ms.push_back(MsSince(c0));
  }
  printf("SessionState on the same pipe, %d calls: median %.3f ms\n", calls, Percentile(ms, 0.5));
  return 0;
}
