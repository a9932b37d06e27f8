// kelpa-agent: the windowless background agent. It takes the profile (one
// agent per profile), loads its configuration, builds the core, opens the
// UI pipe under a fresh name, publishes that name and a fresh token in
// agent.endpoint and serves the pipe until told to stop.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "desktop/internal/agentipc/server.h"
#include "desktop/internal/appcore/app.h"
#include "desktop/internal/config/config.h"
#include "platform/configdir/configdir.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/fuse/folder.h"
#include "platform/heap/heap.h"
#include "platform/logger/logger.h"
#include "platform/signals/signals.h"
#include "shared/base/context.h"
#include "shared/base/hex.h"
#include "shared/identity/keypair.h"

namespace {

using kelpa::Result;
using kelpa::Status;
namespace platform = kelpa::platform;

constexpr const char* kAgentPipePrefix = "\\\\.\\pipe\\kelpa-agent-";

[[noreturn]] void Fatal(const std::string& what, const Status& s) {
  platform::Log(what + ": " + s.message());
  std::exit(1);
}

Result<std::string> MakeToken() {
  auto t = kelpa::RandomHex(24);
  if (!t.ok()) return Status::Error("crypto/rand: random source failed");
  return t;
}

Status writeEndpoint(const std::string& path, const std::string& pipe, const std::string& token) {
  Status s = platform::MakeDirs(platform::DirName(path), 0700);
  if (!s.ok()) return s;
  nlohmann::ordered_json j;
  j["pipe"] = pipe;
  j["token"] = token;
  std::string text = j.dump();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return Status::Error("write " + path + ": " + (n < 0 ? std::strerror(err) : "short write"));
  return Status::Ok();
}

// Takes the profile folder for this process: an exclusive lock on
// agent.lock in it, held (through the returned descriptor) until the
// process ends, and released by the system however it ends. A second agent
// for the same profile would overwrite the first's agent.endpoint and, on
// stopping, remove it, so the UI could no longer find the first.
Result<int> lockProfile(const std::string& dir) {
  Status s = platform::MakeDirs(dir, 0700);
  if (!s.ok()) return s;
  std::string path = platform::JoinPath(dir, "agent.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (err != EWOULDBLOCK) return Status::Error("lock " + path + ": " + std::strerror(err));
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return Status(kelpa::Code::kAlreadyExists, "another kelpa-agent" + (pid.empty() ? "" : " (pid " + pid + ")") +
                                                   " already runs for this profile (" + dir + ")");
  }
  // Who holds it, for the message of the next one; the lock holds without.
  std::string me = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, me.data(), me.size(), 0);
  return fd;
}

// A device key sealed under a per-user key that is gone (user.key lost, or
// the profile copied from another account) can never be opened again, and
// would stop every start. It is kept aside, and the profile begins as a new
// device, logged out: the next login registers it as a new machine would.
// The session is cleared before the key moves, so a device id never stays
// beside a key it was not registered with.
Status recoverUnopenableDeviceKey(kelpa::config::Config& cfg) {
  std::string path = cfg.DeviceKeyPath();
  auto old = kelpa::identity::Load(path);
  if (old.ok() || !platform::SealedElsewhere(old.status())) return Status::Ok();
  Status s = cfg.Update([](kelpa::config::ConfigData& d) {
    d.Token.clear();
    d.UserID.clear();
    d.DeviceID.clear();
  });
  if (!s.ok()) return s;
  auto aside = kelpa::identity::SetAside(path);
  if (!aside.ok()) return aside.status();
  platform::Log("identity: device key cannot be opened (" + old.status().message() + "); kept as " + *aside +
                ", starting logged out as a new device");
  return Status::Ok();
}

// The agent accepts Go-style single-dash long options (-profile NAME,
// -profile=NAME, -help) as well as the double-dash forms.
// Only option names are rewritten: the value after -profile stays as it is,
// even when it begins with a dash, and is handed over joined to its name.
std::vector<std::string> NormaliseArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') a = "-" + a;
    if (a == "--profile" && i + 1 < argc) a += std::string("=") + argv[++i];
    args.push_back(a);
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them reversed
  return args;
}

// A desktop session often starts programs at a soft limit of 1,024 open
// files while allowing far more; every friend's connection and open file
// costs descriptors, so the agent takes what it is allowed.
void raiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &l) != 0)
    platform::Log(std::string("open files limit stays as it is: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  // gRPC's default polling engine stays. Its poll engine reads a client
  // connection only while a call on it waits: an idle mount then answers
  // none of the owner's keep-alive pings, reads no answer to its own, and
  // loses its connection 40 s after its last call.
  // File calls move 1 MiB buffers; keeping freed memory in the heap instead
  // of handing it back each time makes them several times faster.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // glibc gives each new thread a heap of its own (up to eight per core),
  // and every one of them grows to hold the buffers its thread touched: the
  // first large read after start faulted in some 130 MB of fresh memory on
  // the mounting side and took twice the CPU of later reads. One heap for
  // all threads warms up in the first few megabytes, and it is the only
  // kind malloc_trim empties to the end: the top of any other heap stays
  // resident up to the trim threshold above, so a friend's unfinished
  // writes could leave tens of megabytes behind him. Its one lock costs
  // nothing measurable here: large file calls are a few hundred a second,
  // and small allocations come from each thread's own cache.
  mallopt(M_ARENA_MAX, 1);
  platform::heap::Warm();
  platform::BlockStopSignals();
  raiseDescriptorLimit();

  std::string profile;
  CLI::App cli{"kelpa-agent: background agent of kelpa", "kelpa-agent"};
  cli.set_help_flag("-h,--help", "show this help");
  cli.add_option("--profile", profile, "config profile name (for running multiple accounts)");
  cli.allow_extras();
  try {
    auto args = NormaliseArgs(argc, argv);
    cli.parse(args);
    for (const auto& extra : cli.remaining()) {
      if (!extra.empty() && extra[0] == '-') throw CLI::ExtrasError({extra});
      break;  // like Go's flag package, parsing ends at the first plain argument
    }
  } catch (const CLI::CallForHelp&) {
    std::cerr << cli.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << cli.help();
    return 2;
  }

  std::string cfg_path;
  if (profile.empty()) {
    auto p = kelpa::config::DefaultPath();
    if (!p.ok()) Fatal("config path", p.status());
    cfg_path = *p;
  } else {
    auto d = kelpa::config::DefaultDir();
    if (!d.ok()) Fatal("config dir", d.status());
    cfg_path = platform::JoinPath(platform::JoinPath(platform::JoinPath(*d, "profiles"), profile), "config.json");
  }

  auto cfg = kelpa::config::Config::Load(cfg_path);
  if (!cfg.ok()) Fatal("load config", cfg.status());

  // Before anything of the profile is written.
  auto profile_lock = lockProfile(platform::DirName(cfg_path));
  if (!profile_lock.ok()) Fatal("profile", profile_lock.status());

  Status recovered = recoverUnopenableDeviceKey(**cfg);
  if (!recovered.ok()) Fatal("init", recovered);
  auto core = kelpa::appcore::App::New(*cfg);
  if (!core.ok()) Fatal("init", core.status());
  // Mounts a crashed agent left behind answer nothing; free their folders.
  platform::fuse::DetachDeadMounts();

  auto token = MakeToken();
  if (!token.ok()) Fatal("token", token.status());
  std::string pipe = std::string(kAgentPipePrefix) + token->substr(0, 16);

  kelpa::appcore::App* app = core->get();
  kelpa::agentipc::Server server(app, *token);
  // The pipe exists before its name is published: a client that reads
  // agent.endpoint and connects at once finds it.
  Status listening = server.Listen(pipe);
  if (!listening.ok()) Fatal("serve", listening);

  std::string endpoint = platform::JoinPath(platform::DirName(cfg_path), "agent.endpoint");
  Status ws = writeEndpoint(endpoint, pipe, *token);
  if (!ws.ok()) Fatal("write endpoint", ws);

  kelpa::Context stop = kelpa::Context::Background().WithCancel();
  auto watcher = platform::WatchStopSignals([app, stop] {
    app->Stop();
    stop.Cancel();
  });

  platform::Log("kelpa-agent listening on " + pipe);
  Status serve = server.Serve(stop);
  if (!serve.ok() && !stop.Done()) Fatal("serve", serve);
  stop.Cancel();
  unlink(endpoint.c_str());
  // Connections still open end with the process; skip destructors that
  // would race their tasks.
  std::fflush(stderr);
  _exit(0);
}
