// load_bench: what one account's load costs everyone else on a real
// kelpa-server, over loopback inside a private network namespace (started
// outside one, it runs itself again through scripts/in-netns; needs root).
//
// search: with --users users stored (written into the database while the
// server is stopped, as rows of an older server would be), another user's
// SendMessage latency alone, then while --searchers clients (each with a
// connection of its own, signed in to one account, or to --search-accounts
// accounts in turn) search at once and again and again for a text that no
// name holds. --lift-search-rate measures the index alone, without the pace
// per account that also guards it. With --migrate-from, the database is
// made and filled by an older server and then opened by this one, which
// builds the index for the rows stored (the restart time shows what that
// takes).
//
// streams: one account's client that reads nothing (HTTP/2 window 0) opens
// --subscribes Subscribe streams, each with 256 messages of 32 KiB waiting,
// and --lists ListGroups calls, each answer --groups groups with her 256 KiB
// avatar; the server's RSS before, at the peak and after the client goes,
// and another user's calls meanwhile.
//
//   build/bench/load_bench [--users 1000000] [--searchers 8] [--seconds 5]
//                          [--search-accounts 1] [--lift-search-rate]
//                          [--binary OTHER-kelpa-server | --migrate-from OLDER-kelpa-server]
//   build/bench/load_bench --streams [--subscribes 200] [--lists 40] [--groups 250]
//                          [--binary OTHER-kelpa-server]
#include <sqlite3.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "server/testing/h2client.h"
#include "server/testing/test_server.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelpa::testing::Authorize;
using kelpa::testing::TestServer;
namespace v1 = kelpa::v1;

// Marker that main sets through RerunInNetns before it runs the bench again inside
// scripts/in-netns; its presence tells the second run it is already inside the private network
// namespace.
const char kInNetns[] = "KELPA_LOAD_BENCH_IN_NETNS";

// One bench account and the connection it calls over; each Client has a channel of its own. After
// the server restarts, main replaces ch and rebuilds both stubs, while the account and its token
// are kept.
struct Client {
  TestServer::Account a;
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<v1::SocialService::Stub> social;
  std::unique_ptr<v1::MessageService::Stub> message;
};

// Adds `n` users straight into the database of a stopped server.
std::string AddUsers(const std::string& data_dir, int64_t n) {
  // Writes every row in one transaction and returns the first error text, or an empty string on
  // success. COMMIT runs only when no error occurred, so a failed run leaves none of the rows
  // behind.
  sqlite3* db = nullptr;
  if (sqlite3_open((data_dir + "/kelpa.db").c_str(), &db) != SQLITE_OK) return "cannot open the database";
  std::string err;
  auto exec = [&](const char* sql) {
    char* e = nullptr;
    // Only the first error is kept, so a failed BEGIN is not hidden by a later message.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &e) != SQLITE_OK && err.empty()) err = e ? e : "error";
    sqlite3_free(e);
  };
  exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  // ?2 fills username, username_key and username_typed_key, and ?4 fills phone and phone_key;
  // password_hash and created_unix are fixed.
  sqlite3_prepare_v2(db,
                     "INSERT INTO users (id, username, password_hash, display_name, phone, created_unix, phone_key, "
                     "username_key, username_typed_key) VALUES (?1, ?2, 'x', ?3, ?4, 0, ?4, ?2, ?2)",
                     -1, &st, nullptr);
  // The loop stops at the first failed step because err is no longer empty.
  for (int64_t i = 0; i < n && err.empty(); i++) {
    // Multiplying by 7919 modulo 10000019 scatters usernames away from insertion order: i = 2
    // gives "member15838". The phone for i = 0 is "+8613100000000".
    std::string id = "stored-" + std::to_string(i), name = "member" + std::to_string(i * 7919 % 10000019);
    std::string display = "Member " + std::to_string(i), phone = "+8613" + std::to_string(100000000 + i);
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, display.data(), static_cast<int>(display.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, phone.data(), static_cast<int>(phone.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) err = sqlite3_errmsg(db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(err.empty() ? "COMMIT" : "ROLLBACK");
  sqlite3_close(db);
  return err;
}

// Timings of the successful calls in ms, and a count of the failed ones.
struct Latency {
  std::vector<double> ms;
  int64_t failed = 0;
};

// Calls/s counts successes only. Percentile 1.0 picks the last sorted value, which is the maximum.
// The empty case returns early because Percentile indexes size() - 1.
void Print(const char* what, Latency l, double secs) {
  if (l.ms.empty()) {
    std::printf("%-28s no call succeeded (%lld failed)\n", what, static_cast<long long>(l.failed));
    return;
  }
  std::printf("%-28s %7.1f calls/s  latency ms: p50 %.2f  p90 %.2f  max %.2f  (%lld failed)\n", what,
              double(l.ms.size()) / secs, kelpa::bench::Percentile(l.ms, 0.5), kelpa::bench::Percentile(l.ms, 0.9),
              kelpa::bench::Percentile(l.ms, 1.0), static_cast<long long>(l.failed));
}

// Calls fn again and again for `secs` seconds; the latency of each success.
template <class F>
Latency Repeat(int secs, F fn) {
  // Calls run one after another until the deadline. Only the first failure is printed: failed++ ==
  // 0 holds just once.
  Latency l;
  for (auto end = Clock::now() + std::chrono::seconds(secs); Clock::now() < end;) {
    auto t0 = Clock::now();
    grpc::Status st = fn();
    if (st.ok()) {
      l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else if (l.failed++ == 0) {
      std::fprintf(stderr, "%s\n", st.error_message().c_str());
    }
  }
  return l;
}

// Returns 0 when no VmRSS line is read, for example when the process is gone. "VmRSS:  204800 kB"
// gives 204800 / 1024 = 200 MiB.
double RssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// eve gets a 256 KiB avatar, `groups` groups and 256 messages of 32 KiB in her first group. A raw
// HTTP/2 client signed in as her then opens every stream with an initial window of 0 and never
// lets replies flow. Meanwhile fred's GetMyProfile is timed and the server's RSS is sampled.
// Returns the process exit code.
int Streams(TestServer& srv, int subscribes, int lists, int groups, int secs) {
  using kelpa::testing::H2Client;
  auto ch = srv.Channel();
  auto eve = srv.NewAccount(ch, "eve");
  // fred gets a channel of his own, so his timed calls do not share eve's connection.
  auto fred = srv.NewAccount(srv.Channel(), "fred");
  if (!eve.ok() || !fred.ok()) return std::fprintf(stderr, "accounts could not be made\n"), 1;
  auto auth = v1::AuthService::NewStub(ch);
  auto social = v1::SocialService::NewStub(ch);
  auto message = v1::MessageService::NewStub(ch);
  // Builds a fresh context for each call, signed as `a` with a 60 s deadline, because a gRPC
  // ClientContext serves a single call.
  auto as = [](const TestServer::Account& a) {
    auto c = std::make_unique<grpc::ClientContext>();
    Authorize(*c, a.token);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return c;
  };
  v1::SetAvatarRequest av;
  av.set_avatar(std::string(256 << 10, 'a'));
  v1::Empty e;
  if (!auth->SetAvatar(as(*eve).get(), av, &e).ok()) return std::fprintf(stderr, "no avatar\n"), 1;
  std::string first;
  for (int i = 0; i < groups; i++) {
    v1::CreateGroupRequest gr;
    gr.set_name("g" + std::to_string(i));
    v1::Group g;
    if (!social->CreateGroup(as(*eve).get(), gr, &g).ok()) return std::fprintf(stderr, "no group\n"), 1;
    if (i == 0) first = g.group_id();
  }
  // 256 × 32 KiB = 8 MiB waiting in the first group, the figure the summary line prints for each
  // Subscribe.
  for (int i = 0; i < 256; i++) {
    v1::SendMessageRequest m;
    m.set_target_type(v1::TARGET_GROUP);
    m.set_target_id(first);
    m.set_body(std::string(32 << 10, 'm'));
    v1::SendMessageResponse r;
    if (!message->SendMessage(as(*eve).get(), m, &r).ok()) return std::fprintf(stderr, "no message\n"), 1;
  }
  double before = RssMiB(srv.pid());
  // The port is the text after the last ':' of the server's address.
  int port = std::stoi(srv.addr().substr(srv.addr().rfind(':') + 1));
  auto c = H2Client::Dial("127.0.14.1", port, true, {{H2Client::kInitialWindowSize, 0}});
  if (!c.ok()) return std::fprintf(stderr, "%s\n", c.status().message().c_str()), 1;
  // Every request is batched behind the SETTINGS acknowledgement and sent in one SendAll.
  std::string frames = H2Client::Encode(H2Client::kSettings, H2Client::kAck, 0, "");
  // Client stream ids are odd and go up by 2. At the cap of 240 streams, the last id is 479.
  uint32_t stream = 1;
  auto call = [&](const char* path) {
    frames += H2Client::Encode(H2Client::kHeaders, H2Client::kEndHeaders, stream, H2Client::Request(path, eve->token));
    // Each call carries an empty gRPC message and ends its stream, so the server can answer at
    // once.
    frames += H2Client::Encode(H2Client::kData, H2Client::kEndStream, stream, H2Client::GrpcMessage(""));
    stream += 2;
  };
  for (int i = 0; i < subscribes; i++) call("/kelpa.v1.MessageService/Subscribe");
  for (int i = 0; i < lists; i++) call("/kelpa.v1.SocialService/ListGroups");
  if (!(*c)->SendAll(frames).ok()) return std::fprintf(stderr, "could not send\n"), 1;
  double peak = before;
  Latency others;
  auto fstub = v1::AuthService::NewStub(srv.Channel());
  for (auto end = Clock::now() + std::chrono::seconds(secs); Clock::now() < end;) {
    (void)(*c)->Read(200);
    peak = std::max(peak, RssMiB(srv.pid()));
    v1::MyProfile me;
    auto t = Clock::now();
    grpc::Status st = fstub->GetMyProfile(as(*fred).get(), e, &me);
    if (st.ok()) {
      others.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    } else {
      others.failed++;
    }
  }
  // Dropping the raw client closes its connection. The 8 s of sleeping that follows gives the
  // server time before the last RSS sample.
  c->reset();
  for (auto end = Clock::now() + std::chrono::seconds(8); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("streams: %d Subscribe (8 MiB waiting each), %d ListGroups (%d groups, 256 KiB avatar), unread for %d s\n",
              subscribes, lists, groups, secs);
  std::printf("server RSS MiB: before %.0f, peak %.0f, 8 s after the client went %.0f\n", before, peak,
              RssMiB(srv.pid()));
  Print("another user's GetMyProfile", others, secs);
  return 0;
}

}  // namespace

// The rerun happens before option parsing, so parse errors show up in the run inside the
// namespace.
int main(int argc, char** argv) {
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);
  int64_t users = 1000000;
  int searchers = 8, secs = 5, accounts = 1;
  bool lift = false;
  std::string binary, older;
  bool streams = false;
  int subscribes = 200, lists = 40, groups = 250;
  CLI::App app("kelpa-server: one account's load against another user's calls", "load_bench");
  app.add_option("--users", users, "users stored besides the bench's own")->check(CLI::Range(int64_t{0}, int64_t{10000000}));
  app.add_option("--searchers", searchers, "accounts searching at once")->check(CLI::Range(1, 64));
  app.add_option("--seconds", secs, "length of each phase")->check(CLI::Range(1, 120));
  app.add_option("--search-accounts", accounts, "accounts the searchers sign in to")->check(CLI::Range(1, 64));
  app.add_flag("--lift-search-rate", lift, "no rate of searches per account");
  auto* bin = app.add_option("--binary", binary, "another kelpa-server to measure (an older build)");
  app.add_option("--migrate-from", older, "an older kelpa-server that makes the database")->excludes(bin);
  app.add_flag("--streams", streams, "measure unread streams instead of searches");
  app.add_option("--subscribes", subscribes, "unread Subscribe streams")->check(CLI::Range(0, 240));
  app.add_option("--lists", lists, "unread ListGroups calls")->check(CLI::Range(0, 240));
  app.add_option("--groups", groups, "groups in each ListGroups answer")->check(CLI::Range(1, 250));
  CLI11_PARSE(app, argc, argv);
  // Each option passes its own range check up to 240, so their sum is checked here against the
  // single connection's limit.
  if (subscribes + lists > 240) return std::fprintf(stderr, "at most 240 streams on the one connection\n"), 1;

  // mkdtemp rewrites the XXXXXX in tmpl in place. Both paths of the bench remove the directory
  // before they return.
  char tmpl[] = "/tmp/load_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
  TestServer::Options o;
  o.data_dir = tmpl;
  // --migrate-from excludes --binary, so at most one is set; with --migrate-from, the first server
  // started is the older one.
  o.binary = older.empty() ? binary : older;
  o.args = {"--sms-per-source-hour", "100000"};
  // (Older servers have no rate.)
  std::vector<std::string> lifted = {"--searches-per-minute", "100000000"};
  // The lifted rate is passed only to this build, which is the case when o.binary is empty. After
  // a migration it is added at the second start instead.
  if (lift && o.binary.empty()) o.args.insert(o.args.end(), lifted.begin(), lifted.end());
  if (streams) o.args.insert(o.args.end(), {"--body-kib-per-10min", "65536"});
  auto srv = TestServer::Start(o);
  if (!srv.ok()) return std::fprintf(stderr, "%s\n", srv.status().message().c_str()), 1;
  if (streams) {
    int rc = Streams(**srv, subscribes, lists, groups, secs);
    srv->reset();
    std::filesystem::remove_all(tmpl);
    return rc;
  }

  // cs[0] sends to cs[1]. cs[2] through cs[1 + searchers] are the searchers' connections.
  std::vector<Client> cs(2 + searchers);
  for (size_t i = 0; i < cs.size(); i++) {
    Client& c = cs[i];
    c.ch = (*srv)->Channel();
    if (!c.ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      return std::fprintf(stderr, "client %zu could not connect\n", i), 1;
    }
    auto acct = (*srv)->NewAccount(c.ch, "bench" + std::to_string(i));
    if (!acct.ok()) return std::fprintf(stderr, "%s\n", acct.status().message().c_str()), 1;
    c.a = *acct;
    c.social = v1::SocialService::NewStub(c.ch);
    c.message = v1::MessageService::NewStub(c.ch);
  }
  {
    v1::Empty e;
    grpc::ClientContext c1, c2;
    Authorize(c1, cs[0].a.token);
    Authorize(c2, cs[1].a.token);
    v1::SendFriendRequestRequest rq;
    rq.set_target_user_id(cs[1].a.user_id);
    v1::RespondFriendRequestRequest rs;
    rs.set_requester_user_id(cs[0].a.user_id);
    rs.set_accept(true);
    if (!cs[0].social->SendFriendRequest(&c1, rq, &e).ok() || !cs[1].social->RespondFriendRequest(&c2, rs, &e).ok()) {
      return std::fprintf(stderr, "could not make friends\n"), 1;
    }
  }
  auto t0 = Clock::now();
  // The server is stopped before its database is written directly. add_secs covers the stop and
  // the inserts together.
  if (auto st = (*srv)->Stop(); !st.ok()) return std::fprintf(stderr, "%s\n", st.status().message().c_str()), 1;
  if (std::string err = AddUsers(tmpl, users); !err.empty()) return std::fprintf(stderr, "add users: %s\n", err.c_str()), 1;
  double add_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  // start_secs covers the restart, or the start of this build on the older server's database,
  // including any index building it does.
  if (older.empty()) {
    if (auto s = (*srv)->Restart(); !s.ok()) return std::fprintf(stderr, "%s\n", s.message().c_str()), 1;
  } else {
    // Destroying the older server and clearing binary makes TestServer::Start run this build on
    // the same data_dir.
    srv->reset();
    o.binary.clear();
    if (lift) o.args.insert(o.args.end(), lifted.begin(), lifted.end());
    srv = TestServer::Start(o);
    if (!srv.ok()) return std::fprintf(stderr, "%s\n", srv.status().message().c_str()), 1;
  }
  double start_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // A restarted server needs new channels; the tokens stay valid for the calls that follow.
  for (auto& c : cs) {
    c.ch = (*srv)->Channel();
    c.social = v1::SocialService::NewStub(c.ch);
    c.message = v1::MessageService::NewStub(c.ch);
  }
  // At most min(accounts, searchers) accounts sign in, since searcher i uses 2 + i % accounts with
  // i < searchers.
  std::printf(
      "load_bench: %lld users stored (%.1f s to write, restart %.1f s), %d searchers of %d accounts%s, %d s a phase, "
      "%u cores%s\n",
      static_cast<long long>(users), add_secs, start_secs, searchers, std::min(accounts, searchers),
      lift ? " (pace lifted)" : "", secs, std::thread::hardware_concurrency(),
      binary.empty() ? (older.empty() ? "" : (", made by " + older).c_str()) : (", server " + binary).c_str());

  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(60); };
  auto send = [&] {
    v1::SendMessageRequest r;
    r.set_target_type(v1::TARGET_USER);
    r.set_target_id(cs[1].a.user_id);
    r.set_body("load bench message");
    v1::SendMessageResponse resp;
    grpc::ClientContext c;
    c.set_deadline(deadline());
    Authorize(c, cs[0].a.token);
    return cs[0].message->SendMessage(&c, r, &resp);
  };
  auto search = [&](Client& c, const std::string& text, const Client& as) {
    v1::SearchUserRequest r;
    r.set_query(text);
    v1::SearchUserResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    Authorize(ctx, as.a.token);
    return c.social->SearchUser(&ctx, r, &resp);
  };
  (void)Repeat(1, send);  // warm
  Print("SendMessage, quiet", Repeat(secs, send), secs);
  // 5 searches of each text, one at a time, each text by an account of its
  // own: within any pace.
  const char* texts[] = {"zqxj-none", "member12", "Member 9", "me"};
  // k = 0..3 call over cs[0], cs[1], cs[0], cs[1], signed as cs[0], cs[0], cs[1], cs[1]. Calls/s
  // uses the elapsed time of those five calls.
  for (int k = 0; k < 4; k++) {
    const char* text = texts[k];
    Client& by = cs[k % 2 ? 1 : 0];
    Latency l;
    auto t = Clock::now();
    for (int i = 0; i < 5; i++) {
      auto t1 = Clock::now();
      grpc::Status st = search(by, text, cs[k < 2 ? 0 : 1]);
      if (!st.ok()) l.failed++;
      if (st.ok()) l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    std::string what = std::string("one SearchUser \"") + text + "\"";
    Print(what.c_str(), l, std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::atomic<bool> stop{false};
  std::vector<Latency> found(searchers);
  std::vector<std::thread> th;
  // Searcher i calls over its own connection cs[2 + i] but signs as cs[2 + i % accounts]: with 3
  // accounts, searcher 4 signs as cs[3]. Each thread touches only found[i], so no lock is needed.
  for (int i = 0; i < searchers; i++) {
    th.emplace_back([&, i] {
      while (!stop) {
        auto t = Clock::now();
        grpc::Status st = search(cs[2 + i], "zqxj-none", cs[2 + i % accounts]);
        if (st.ok()) {
          found[i].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        } else {
          found[i].failed++;
        }
      }
    });
  }
  // A 500 ms head start lets the searchers get going before the timing begins, which is why their
  // rate is divided by secs + 0.5.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Latency busy = Repeat(secs, send);
  stop = true;
  for (auto& t : th) t.join();
  Latency all;
  for (auto& f : found) {
    all.ms.insert(all.ms.end(), f.ms.begin(), f.ms.end());
    all.failed += f.failed;
  }
  Print("SendMessage, while searching", busy, secs);
  Print("SearchUser of the searchers", all, secs + 0.5);
  (void)(*srv)->Stop();
  std::filesystem::remove_all(tmpl);
  // The exit code is 1 when no SendMessage succeeded while the searchers ran.
  return busy.ms.empty() ? 1 : 0;
}
