// kelpa-server --data DIR [--listen HOST:PORT] [--stun HOST:PORT]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/logger/logger.h"
#include "platform/signals/signals.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using kelpa::platform::Log;
  kelpa::platform::BlockStopSignals();
  umask(077);  // the database, key and outbox are nobody else's business
  // Attachments pass through in buffers of megabytes: mapped each on its
  // own, they go back to the system when freed instead of staying in the
  // heap at the size of the largest flood seen (setting it also stops glibc
  // from raising the threshold by itself).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every connection costs descriptors: take all that the system allows.
  rlimit fds{};
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &fds);
  }

  std::string data, listen = "0.0.0.0:4443", stun = "0.0.0.0:4444";
  kelpa::server::Options opts;
  CLI::App app("kelpa central server", "kelpa-server");
  app.add_option("--data", data, "data folder (database, key and certificate, sms-outbox.jsonl)")->required();
  app.add_option("--listen", listen, "gRPC over TLS address, HOST:PORT")->capture_default_str();
  app.add_option("--stun", stun, "STUN responder address, HOST:PORT")->capture_default_str();
  // Limits that tests and benchmarks need to change; not for users.
  int64_t quota_mib = opts.attachment_quota >> 20;
  app.add_option("--sms-per-source-hour", opts.sms_per_source_hour)->group("");
  app.add_option("--attachment-quota-mib", quota_mib)->group("");
  app.add_option("--unsent-attachment-seconds", opts.unsent_attachment_seconds)->group("");
  int64_t body_kib = opts.body_bytes_per_10min >> 10;
  app.add_option("--body-kib-per-10min", body_kib)->group("");
  app.add_option("--searches-per-minute", opts.searches_per_minute)->group("")->check(CLI::Range(1, 100000000));
  app.add_option("--max-connections", opts.max_connections)->group("");
  app.add_option("--tokenless-idle-seconds", opts.tokenless_idle_seconds)->group("");
  app.add_option("--download-write-seconds", opts.download_write_seconds)->group("");
  app.add_option("--login-base-delay-seconds", opts.login_base_delay_seconds)->group("")->check(CLI::Range(1, 86400));
  app.add_option("--login-table-keys", opts.login_table_keys)->group("")->check(CLI::Range(1, 10000000));
  app.add_option("--penalty-seconds", opts.penalty_seconds)->group("");
  std::vector<std::string> caps;  // NAME=VALUE, as the fields of Caps
  app.add_option("--cap", caps)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  for (const std::string& c : caps) {
    if (kelpa::Status st = kelpa::server::SetCap(opts.caps, c); !st.ok()) {
      std::fprintf(stderr, "kelpa-server: --cap: %s\n", st.message().c_str());
      return 2;
    }
  }
  opts.data_dir = data;
  opts.attachment_quota = quota_mib << 20;
  opts.body_bytes_per_10min = body_kib << 10;
  auto l = kelpa::server::SplitHostPort(listen);
  auto s = kelpa::server::SplitHostPort(stun);
  if (!l.ok() || !s.ok()) {
    std::fprintf(stderr, "kelpa-server: %s: %s\n", l.ok() ? "--stun" : "--listen",
                 (l.ok() ? s.status() : l.status()).message().c_str());
    return 2;
  }
  opts.listen = *l;
  opts.stun = *s;

  auto server = kelpa::server::Server::Start(opts);
  if (!server.ok()) {
    Log("kelpa-server: " + server.status().message());
    return 1;
  }
  Log("kelpa-server data " + data + ", certificate sha256 " + (*server)->fingerprint());
  Log("kelpa-server listening on " + (*server)->addr() + " (stun " + (*server)->stun_addr() + ")");

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto watcher = kelpa::platform::WatchStopSignals([&] {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return stop; });
  }
  Log("kelpa-server stopping");
  (*server)->Stop();
  Log("kelpa-server stopped");
  return 0;
}
