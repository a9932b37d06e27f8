// share_bench: one friend's folder mounted two ways side by side, timed on
// the same tasks in one run. The kelpa mount is a real share between two
// agents and a real kelpa-server (direct path over loopback); beside it
// sshfs mounts the same folder from an sshd started on loopback with a
// throw-away key, once with its defaults and once tuned (AES-128-GCM, 1 MiB
// reads, direct I/O). It runs inside a private network namespace: started
// outside one, it runs itself again through scripts/in-netns (needs root,
// /dev/fuse, sshfs and openssh-server).
//
//   build/bench/share_bench [--size MiB] [--rounds N] [--no-sshfs] [--disk DIR]
//
// The shared folder lives on a disk (default /var/tmp), not in the private
// /tmp of the namespace, which is memory: its local write is the limit a
// mount is measured against. Page caches are dropped before every read
// task, right after a scratch file beside the share was read (see
// PrimeMemory); writes end with fsync.
// Each figure is the median of the rounds. "1st read" is the one read of
// each mount made right after mounting, before anything else; kelpa's is
// made right after both agents started, once for every round (the agents
// are started afresh after the rounds), and its figure is their median.
// Each of those first reads is followed at once by a second one of the same
// agents, primed the same way: the pair, taken within seconds, shows what
// the first read pays that the next does not, apart from how this machine
// drifts between one part of the run and another.
// After the rounds kelpa's share is mounted once more and read at once;
// beside each kelpa read the agents' CPU time and fresh page faults tell
// what warms up with the agents from what warms up with each mount's
// connection.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "platform/fuse/folder.h"
#include "tests/e2e_share/share_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelpa::testing::Peer;
using kelpa::testing::Process;
using kelpa::testing::TempDir;
using kelpa::bench::Usage;
using kelpa::bench::UsageOf;

const char kInNetns[] = "KELPA_SHARE_BENCH_IN_NETNS";
constexpr int kListed = 2000;  // files in the listed folder
constexpr int kSmall = 200;    // small files read one after another
constexpr size_t kSmallSize = 4096;
constexpr int kSshPort = 2222;

// A failure ends the run by unwinding, so that the agents, sshd and every
// mount are taken down on the way out.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void Die(const std::string& what) { throw Failed(what); }

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void DropCaches() {
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Runs argv to its end (at most timeout_ms); its exit status.
int Run(std::vector<std::string> argv, int timeout_ms = 60000) {
  TempDir tmp;
  Process p(std::move(argv), {}, tmp / "log");
  int st = p.Wait(timeout_ms);
  if (st != 0) std::fprintf(stderr, "%s", kelpa::testing::ReadFile(tmp / "log").c_str());
  if (st < 0) p.Kill();
  return st;
}

// Seconds to write size bytes in 1 MiB blocks, fsync and close.
double WriteTask(const std::string& path, const std::vector<char>& buf, size_t size) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  for (size_t done = 0; done < size; done += buf.size()) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()))
      Die("write " + path + ": " + std::strerror(errno));
  }
  if (::fsync(fd) != 0 && errno != ENOSYS && errno != EINVAL) Die("fsync " + path + ": " + std::strerror(errno));
  if (::close(fd) != 0) Die("close " + path + ": " + std::strerror(errno));
  return Since(t0);
}

// This machine's host takes back memory its guest has left free for a few
// seconds, and the first copy out of such a page after a disk has filled it
// costs the kernel microseconds: a plain dd of a 256 MiB file spends 0.3 s
// more system time when it starts 3 s or more after a cache drop than when
// it starts at once, and so did the owner's agent on a mount's first read
// (in its preads, with no page faults) until enough memory had just been
// used and freed. A read through a mount goes through the owner's cache,
// the mount's and the sockets' buffers, and a scratch file of twice the
// read file left some of it on the host's account; one of 4 times the file
// and 1 GiB more leaves none. So it is read and dropped before every read
// task, and each read starts from the same memory. (The kernel's first
// copy into each page of a new process costs it too; the agents pay that
// for their buffers at start, see platform/heap.)
std::string primeFile;  // set once its file is written

void PrimeMemory(std::vector<char>& buf) {
  if (primeFile.empty()) return;
  int fd = ::open(primeFile.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + primeFile + ": " + std::strerror(errno));
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

double ReadTask(const std::string& path, std::vector<char>& buf, size_t size) {
  PrimeMemory(buf);
  DropCaches();
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  if (n < 0 || total != size) Die("read " + path + ": got " + std::to_string(total) + " bytes");
  return Since(t0);
}

// `ls -l` of the folder, output thrown away.
double ListTask(const std::string& dir) {
  DropCaches();
  auto t0 = Clock::now();
  if (Run({"/bin/ls", "-l", "--color=never", dir}) != 0) Die("ls -l " + dir + " failed");
  return Since(t0);
}

double SmallFilesTask(const std::string& dir) {
  DropCaches();
  std::vector<char> buf(kSmallSize * 2);
  auto t0 = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    std::string p = dir + "/s" + std::to_string(i);
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) Die("open " + p + ": " + std::strerror(errno));
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kSmallSize)) Die("read " + p);
  }
  return Since(t0);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// An sshd on 127.0.0.1 that lets root in with a key made for this run, and
// sshfs mounts of one folder through it.
class Sshd {
 public:
  Sshd() {
    const std::string d = tmp_.path();
    for (const char* k : {"host", "id"}) {
      if (Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + k}) != 0) Die("ssh-keygen");
    }
    fs::copy_file(d + "/id.pub", d + "/authorized_keys");
    std::ofstream(d + "/sshd_config") << "Port " << kSshPort << "\nListenAddress 127.0.0.1\nHostKey " << d
                                      << "/host\nAuthorizedKeysFile " << d
                                      << "/authorized_keys\nPermitRootLogin prohibit-password\n"
                                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                         "StrictModes no\nPidFile "
                                      << d << "/sshd.pid\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    fs::create_directories("/run/sshd");  // its privilege-separation folder
    sshd_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
                                      std::map<std::string, std::string>{}, d + "/sshd.log");
    if (!kelpa::testing::WaitUntil(10000, [] { return PortOpen(kSshPort); }))
      Die("sshd did not come up: " + kelpa::testing::ReadFile(d + "/sshd.log"));
  }
  ~Sshd() {
    for (auto& [dir, p] : mounts_) {
      Run({"/bin/umount", dir});
      if (p->Wait(10000) < 0) p->Kill();
    }
    sshd_->Signal(SIGTERM, 5000);
    sshd_->Kill();
  }

  // Mounts folder at dir with extra sshfs options.
  void Mount(const std::string& folder, const std::string& dir, const std::vector<std::string>& extra) {
    fs::create_directories(dir);
    const std::string d = tmp_.path();
    std::vector<std::string> argv = {"/usr/bin/sshfs", "-f", "root@127.0.0.1:" + folder, dir,
                                     "-o", "port=" + std::to_string(kSshPort) + ",IdentityFile=" + d + "/id",
                                     "-o", "StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir + ".log");
    if (!kelpa::testing::WaitUntil(20000, [&] { return kelpa::platform::fuse::IsMounted(dir); }))
      Die("sshfs did not mount: " + kelpa::testing::ReadFile(dir + ".log"));
    mounts_.emplace_back(dir, std::move(p));
  }

 private:
  TempDir tmp_;
  std::unique_ptr<Process> sshd_;
  std::vector<std::pair<std::string, std::unique_ptr<Process>>> mounts_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Target {
  Target(std::string n, std::string d) : name(std::move(n)), dir(std::move(d)) {}
  std::string name, dir;  // dir shows the owner's folder
  std::vector<double> write, read, list, small;
  double firstRead = 0;  // the first read after mounting
};

// One read of kelpa's mount and what it cost the two agents.
struct KelpaRead {
  double seconds = 0;
  Usage owner, consumer;
};

template <typename F>
KelpaRead Measured(Peer& owner, Peer& consumer, F read) {
  const int op = owner.agent().process().pid(), cp = consumer.agent().process().pid();
  Usage o0 = UsageOf(op), c0 = UsageOf(cp);
  KelpaRead r;
  r.seconds = read();
  r.owner = UsageOf(op) - o0;
  r.consumer = UsageOf(cp) - c0;
  return r;
}

int Bench(size_t sizeMiB, int rounds, bool noSshfs, int hold, const std::string& disk);

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"share_bench: a kelpa mount beside sshfs on the same folder, over loopback"};
  size_t sizeMiB = 512;
  int rounds = 3;
  bool noSshfs = false;
  cli.add_option("--size", sizeMiB, "size of the sequentially read and written file in MiB")
      ->check(CLI::PositiveNumber);
  cli.add_option("--rounds", rounds, "rounds of every task; figures are their medians")->check(CLI::PositiveNumber);
  cli.add_flag("--no-sshfs", noSshfs, "time the kelpa mount and the local disk only");
  std::string disk = "/var/tmp";
  cli.add_option("--disk", disk, "folder on the disk that holds the shared folder")->check(CLI::ExistingDirectory);
  int hold = 0;
  cli.add_option("--hold", hold, "seconds to keep the mounts up after the figures, to look at them by hand");
  CLI11_PARSE(cli, argc, argv);
  if (!getenv(kInNetns)) return kelpa::bench::RerunInNetns(KELPA_SOURCE_DIR, kInNetns, argc, argv);
  try {
    return Bench(sizeMiB, rounds, noSshfs, hold, disk);
  } catch (const Failed& f) {
    std::fprintf(stderr, "share_bench: %s\n", f.what());
    return 1;
  }
}

namespace {

int Bench(size_t sizeMiB, int rounds, bool noSshfs, int hold, const std::string& disk) {
  const size_t size = sizeMiB << 20;
  TempDir onDisk(disk);  // outlives the agents and mounts below
  if (onDisk.path().empty()) Die("cannot make a folder in " + disk);

  // The owner's files, made directly in the folder before the agents start,
  // as a user's files are: the first read after start reads files that were
  // there before it, not ones the disk has only just taken.
  const std::string owner = onDisk.path() + "/bench";
  fs::create_directories(owner);
  std::vector<char> block(1 << 20);
  std::mt19937 rng(7);
  for (char& c : block) c = static_cast<char>(rng());
  fs::create_directories(owner + "/list");
  fs::create_directories(owner + "/small");
  for (int i = 0; i < kListed; ++i) std::ofstream(owner + "/list/f" + std::to_string(i)) << "file " << i << "\n";
  for (int i = 0; i < kSmall; ++i)
    std::ofstream(owner + "/small/s" + std::to_string(i), std::ios::binary).write(block.data() + i, kSmallSize);
  WriteTask(owner + "/r.bin", block, size);
  WriteTask(onDisk.path() + "/prime.bin", block, 4 * size + (size_t{1} << 30));
  primeFile = onDisk.path() + "/prime.bin";

  auto srv = kelpa::testing::StartBuiltInServer();
  if (!srv.ok()) Die("server: " + srv.status().message());
  Peer alice(**srv, "alice"), bob(**srv, "bob");
  kelpa::testing::MakeFriends(alice, bob);
  if (!alice.Start() || !bob.Start()) Die("agents did not start");
  std::string share = kelpa::testing::AddShare(alice, "bench", owner);
  kelpa::testing::Grant(alice, share, bob, "rw");

  std::string err = bob.Error("Mount", {{"share_id", share}, {"mountpoint", "Z:"}});
  if (!err.empty()) Die("kelpa mount: " + err);
  // The first read of each mount, right after mounting and before anything
  // else went through it: whatever has to warm up (connections, windows,
  // caches) shows here. Each is taken before the next mount is set up, so
  // starting sshd and sshfs does not fall between kelpa's mount and its read.
  std::vector<Target> targets = {{"local disk", owner}, {"kelpa", bob.MountPath("Z")}};  // kelpa second
  KelpaRead started;             // kelpa's first read
  std::vector<KelpaRead> nexts;  // the read right after each first one
  for (Target& t : targets) {
    auto read = [&] { return ReadTask(t.dir + "/r.bin", block, size); };
    if (t.name == "kelpa") {
      started = Measured(alice, bob, read);
      t.firstRead = started.seconds;
      nexts.push_back(Measured(alice, bob, read));
    } else {
      t.firstRead = read();
    }
  }
  TempDir sshMounts;  // outlives the mounts below it
  std::unique_ptr<Sshd> sshd;
  if (!noSshfs) {
    sshd = std::make_unique<Sshd>();
    const std::vector<std::string> tuned = {"-o", "Ciphers=aes128-gcm@openssh.com", "-o", "max_read=1048576",
                                            "-o", "direct_io"};
    for (const auto& [name, options] : {std::pair{"default", std::vector<std::string>{}}, std::pair{"tuned", tuned}}) {
      sshd->Mount(owner, sshMounts / name, options);
      targets.push_back({std::string("sshfs ") + name, sshMounts / name});
      targets.back().firstRead = ReadTask(targets.back().dir + "/r.bin", block, size);
    }
  }

  std::vector<KelpaRead> later;
  for (int r = 0; r < rounds; ++r) {
    for (Target& t : targets) {
      std::string w = t.dir + "/w-" + std::to_string(&t - targets.data()) + ".bin";
      t.write.push_back(WriteTask(w, block, size));
      fs::remove(w);
      auto read = [&] { return ReadTask(t.dir + "/r.bin", block, size); };
      if (t.name == "kelpa") {
        later.push_back(Measured(alice, bob, read));
        t.read.push_back(later.back().seconds);
      } else {
        t.read.push_back(read());
      }
      t.list.push_back(ListTask(t.dir + "/list"));
      t.small.push_back(SmallFilesTask(t.dir + "/small"));
    }
  }

  // One read varies by a fifth from run to run here, so kelpa's first read
  // after start is taken from a fresh pair of agents once for every round,
  // and its figure is their median as the others are.
  std::vector<KelpaRead> starts = {started};
  for (int r = 1; r < rounds; ++r) {
    bob.Error("Unmount", {{"share_id", share}});
    for (Peer* p : {&alice, &bob}) {
      p->agent().process().Signal(SIGTERM, 30000);
      if (!p->RestartAgent() || !p->Start()) Die("agents did not start again");
    }
    // The owner's new address may still be on its way to the server.
    bool up = kelpa::testing::WaitUntil(30000, [&] {
      err = bob.Error("Mount", {{"share_id", share}, {"mountpoint", "Z:"}});
      return err.empty();
    });
    if (!up) Die("kelpa mount after the agents started again: " + err);
    auto read = [&] { return ReadTask(bob.MountPath("Z") + "/r.bin", block, size); };
    starts.push_back(Measured(alice, bob, read));
    nexts.push_back(Measured(alice, bob, read));
  }
  std::vector<double> paired;  // speed of each first read over the next one's
  for (size_t i = 0; i < starts.size(); ++i) paired.push_back(nexts[i].seconds / starts[i].seconds);
  std::sort(starts.begin(), starts.end(), [](const KelpaRead& a, const KelpaRead& b) { return a.seconds < b.seconds; });
  started = starts[starts.size() / 2];
  targets[1].firstRead = started.seconds;

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%zu MiB files, %d rounds (medians), loopback; shared folder on %s; page caches dropped before reads; "
              "writes end with fsync\n",
              sizeMiB, rounds, disk.c_str());
  std::printf("%-14s %12s %12s %14s %14s %14s\n", "", "write MB/s", "read MB/s", "1st read MB/s", "ls -l 2000 ms",
              "200x4KiB ms");
  std::map<std::string, Target*> by;
  for (Target& t : targets) {
    by[t.name] = &t;
    std::printf("%-14s %12.1f %12.1f %14.1f %14.1f %14.1f\n", t.name.c_str(), mb / Median(t.write),
                mb / Median(t.read), mb / t.firstRead, Median(t.list) * 1e3, Median(t.small) * 1e3);
  }
  if (hold > 0) {
    for (const Target& t : targets) std::printf("%s: %s\n", t.name.c_str(), t.dir.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  {
    // A new mount: a new connection, the same agents.
    bob.Error("Unmount", {{"share_id", share}});
    err = bob.Error("Mount", {{"share_id", share}, {"mountpoint", "Z:"}});
    if (!err.empty()) Die("kelpa mount again: " + err);
    KelpaRead again = Measured(alice, bob, [&] { return ReadTask(bob.MountPath("Z") + "/r.bin", block, size); });
    auto medians = [](const std::vector<KelpaRead>& rs) {
      auto med = [&](auto get) {
        std::vector<double> v;
        for (const KelpaRead& r : rs) v.push_back(get(r));
        return Median(v);
      };
      KelpaRead m;
      m.seconds = med([](const KelpaRead& r) { return r.seconds; });
      m.owner = {med([](const KelpaRead& r) { return r.owner.cpu; }), med([](const KelpaRead& r) { return r.owner.faults; })};
      m.consumer = {med([](const KelpaRead& r) { return r.consumer.cpu; }),
                    med([](const KelpaRead& r) { return r.consumer.faults; })};
      return m;
    };
    KelpaRead mid = medians(later), next = medians(nexts);
    std::printf("\nkelpa reads and what they cost the agents (CPU s, fresh page faults)\n");
    std::printf("%-36s %9s %10s %13s %13s %15s\n", "", "MB/s", "owner CPU", "owner faults", "consumer CPU",
                "consumer faults");
    for (const auto& [what, r] : {std::pair<const char*, const KelpaRead&>{"right after both agents started", started},
                                  {"the next read of the same agents", next},
                                  {"right after a new mount", again},
                                  {"later (medians of the rounds)", mid}})
      std::printf("%-36s %9.1f %10.2f %13.0f %13.2f %15.0f\n", what, mb / r.seconds, r.owner.cpu, r.owner.faults,
                  r.consumer.cpu, r.consumer.faults);
  }
  if (noSshfs) return 0;
  Target &k = *by["kelpa"], &loc = *by["local disk"], &def = *by["sshfs default"], &tun = *by["sshfs tuned"];
  double bestRead = std::min(Median(def.read), Median(tun.read)), bestWrite = std::min(Median(def.write), Median(tun.write));
  auto line = [](const char* what, double ratio, double goal) {
    std::printf("%-44s %6.2f  (goal >= %.2f) %s\n", what, ratio, goal, ratio >= goal ? "met" : "NOT MET");
  };
  line("read: kelpa / best sshfs", bestRead / Median(k.read), 1.5);
  line("write: kelpa / best sshfs", bestWrite / Median(k.write), 2.0);
  line("first read: kelpa first / kelpa later read", Median(k.read) / k.firstRead, 0.9);
  line("first read: kelpa first / the next, paired", Median(paired), 0.9);
  line("write: kelpa / local disk", Median(loc.write) / Median(k.write), 0.9);
  line("ls -l: sshfs default time / kelpa time", Median(def.list) / Median(k.list), 1.0);
  line("small files: sshfs default time / kelpa time", Median(def.small) / Median(k.small), 1.0);
  std::fflush(stdout);
  bob.Error("Unmount", {{"share_id", share}});
  return 0;
}

}  // namespace
