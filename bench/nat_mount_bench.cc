// nat_mount_bench: sequential write and read speed through a real mount
// between two agents behind home routers of their own, over each of the
// three paths in one run: direct TCP (router A lets the TCP through),
// hole-punched QUIC (TCP between the hosts refused) and the relay (UDP
// dropped as well). The hosts, routers and "internet" are private network
// namespaces made by the bench (root and /dev/fuse needed); nothing leaves
// them.
//
//   build/bench/nat_mount_bench [--size MiB] [--runs 3] [--loss 0.01]
//
// Each path is mounted once and its file written and read --runs times;
// the medians are printed.
//
// --loss adds a run of the punched path with that share of the datagrams
// between the routers dropped at random.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "platform/fuse/folder.h"
#include "tests/e2e_nat/netlab.h"
#include "tests/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelpa::bench::DropCache;
using kelpa::testing::NatLab;
using kelpa::testing::User;

// Prints the reason to stderr with the bench's name in front and exits with status 1.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "nat_mount_bench: %s\n", why.c_str());
  std::exit(1);
}

// Seconds to write size bytes in blocks of buf, closed and synced.
double WriteFile(const std::string& path, const std::vector<char>& buf, size_t size) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  // Writes whole blocks until at least size bytes are out; with 1 MiB blocks and a size in MiB
  // this is exact, e.g. 128 MiB takes 128 writes.
  for (size_t done = 0; done < size; done += buf.size()) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) Die("write " + path);
  }
  // The time includes the fsync, so data still only buffered by the mount is counted. A mount
  // without fsync (ENOSYS) is accepted rather than failing the run.
  if (::fsync(fd) != 0 && errno != ENOSYS) Die("fsync " + path + ": " + std::strerror(errno));
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds to read the whole file; its bytes must equal want.
double ReadFile(const std::string& path, const std::vector<char>& want, size_t size) {
  // This is a separate buffer so that reading never overwrites the reference pattern in want.
  std::vector<char> buf(want.size());
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  size_t total = 0;
  bool same = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) Die("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    // The file is want repeated, so the expected bytes start at total modulo the block length.
    // Full 1 MiB reads always compare from offset 0.
    same = same && std::memcmp(buf.data(), want.data() + (total % want.size()), static_cast<size_t>(n)) == 0;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  // The time is taken before the length and content check, so a mismatch never yields a figure.
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (total != size || !same) Die("read " + path + ": wrong bytes");
  return took;
}

// Holds one path's median write and read speeds in MB of 1e6 bytes, and the UDP bytes forwarded
// between the routers while that path was mounted.
struct Figures {
  std::string path;
  double writeMBs = 0, readMBs = 0;
  int64_t udpBytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"nat_mount_bench: mount speed over direct TCP, punched QUIC and the relay"};
  size_t sizeMiB = 128;
  double loss = 0;
  int runs = 3;
  cli.add_option("--runs", runs, "writes and reads per path; the median counts")->check(CLI::PositiveNumber);
  cli.add_option("--size", sizeMiB, "file size in MiB")->check(CLI::PositiveNumber);
  cli.add_option("--loss", loss, "also run the punched path with this share of datagrams dropped")
      ->check(CLI::Range(0.0, 0.5));
  CLI11_PARSE(cli, argc, argv);
  // For example, the default 128 MiB becomes 134217728 bytes.
  const size_t size = sizeMiB << 20;

  NatLab lab;
  if (!lab.ok()) Die(lab.error());
  std::unique_ptr<kelpa::testing::TestServer> srv;
  // In runs the lambda inside the given namespace, so the server's sockets live in the lab's
  // internet.
  lab.In(lab.internet(), [&] {
    auto s = kelpa::testing::TestServer::Start(
        {"", std::string(NatLab::kServerIp) + ":4443", std::string(NatLab::kServerIp) + ":4444"});
    if (!s.ok()) Die("server: " + s.status().message());
    srv = std::move(*s);
  });
  std::unique_ptr<User> owner, consumer;
  // Each User is created inside its own host's namespace, behind its own router.
  lab.In(lab.hostA(), [&] { owner = std::make_unique<User>(); });
  lab.In(lab.hostB(), [&] { consumer = std::make_unique<User>(); });
  if (auto s = owner->RegisterAndStart(*srv, "ayi"); !s.ok()) Die("owner: " + s.message());
  if (auto s = consumer->RegisterAndStart(*srv, "bao"); !s.ok()) Die("consumer: " + s.message());
  kelpa::testing::MakeFriends(*owner, *consumer);
  const std::string folder = owner->home() + "/docs";
  fs::create_directories(folder);
  auto share = owner->Ok("AddShare", {{"name", "docs"}, {"description", ""}, {"local_path", folder}});
  const std::string shareId = share.is_object() ? share.value("share_id", "") : "";
  if (shareId.empty()) Die("AddShare failed");
  owner->Ok("GrantShare",
            {{"share_id", shareId}, {"grantee_type", "friend"}, {"grantee_id", consumer->id}, {"perm", "rw"}});
  // The punched path needs the owner's punch listener, so the bench waits up to 20000 for that
  // line to appear in the agent's log before any path is measured.
  if (!kelpa::testing::WaitUntil(20000, [&] { return owner->agent().Log().find("punch listener up") != std::string::npos; }))
    Die("the owner's punch listener never came up");

  const std::string point = consumer->home() + "/kelpa/Z";
  std::vector<char> block(1 << 20);
  std::mt19937 rng(7);
  for (char& c : block) c = static_cast<char>(rng());

  auto run = [&](const std::string& name) {
    Figures f{name};
    // The UDP counter is read before mounting, so udpBytes covers only this path's run.
    int64_t udp0 = lab.ForwardedUdpBytes();
    auto r = consumer->Call("Mount", {{"share_id", shareId}, {"mountpoint", "Z:"}});
    if (r.value("ok", false) != true) Die(name + ": mount: " + r.dump() + "\n" + consumer->agent().Log());
    if (!kelpa::platform::fuse::IsMounted(point)) Die(name + ": not mounted");
    const std::string file = "/" + name + ".bin";
    std::vector<double> ws, rs;
    for (int i = 0; i < runs; i++) {
      ws.push_back(static_cast<double>(size) / 1e6 / WriteFile(point + file, block, size));
      // Both the owner's copy and the mounted view are dropped, so each read crosses the path and
      // hits the disk.
      DropCache(folder + file);
      DropCache(point + file);
      rs.push_back(static_cast<double>(size) / 1e6 / ReadFile(point + file, block, size));
    }
    f.writeMBs = kelpa::bench::Percentile(ws, 0.5);
    f.readMBs = kelpa::bench::Percentile(rs, 0.5);
    f.udpBytes = lab.ForwardedUdpBytes() - udp0;
    consumer->Ok("Unmount", {{"share_id", shareId}});
    // The bench waits for the mount point to go away, so the next path mounts afresh.
    if (!kelpa::testing::WaitUntil(20000, [&] { return !kelpa::platform::fuse::IsMounted(point); })) Die(name + ": unmount hangs");
    // Removing the file from the owner's folder leaves the share empty for the next path.
    fs::remove(folder + file);
    std::printf("%-14s write %8.1f MB/s   read %8.1f MB/s   UDP between routers %lld MB\n", name.c_str(), f.writeMBs,
                f.readMBs, static_cast<long long>(f.udpBytes / 1000000));
    std::fflush(stdout);
    return f;
  };

  std::printf("%zu MiB written and read through the mount, 1 MiB blocks, caches dropped before reading; median of %d\n",
              sizeMiB, runs);
  // The lab changes pile up in order. Direct TCP is allowed first. Refusing TCP then forces
  // punched QUIC. Random drops are optional. Blocking all UDP last leaves only the relay.
  // Reordering these would measure the wrong paths.
  if (!lab.AllowDirectTcp()) Die(lab.error());
  Figures direct = run("direct-tcp");
  if (!lab.RefuseDirectTcp()) Die(lab.error());
  Figures punched = run("punched-quic");
  Figures lossy;
  if (loss > 0) {
    if (!lab.DropUdpRandomly(loss)) Die(lab.error());
    char name[64];
    std::snprintf(name, sizeof name, "punched-loss%g", loss);
    lossy = run(name);
  }
  if (!lab.BlockUdp()) Die(lab.error());
  Figures relay = run("relay");
  // The punched run must have carried at least the written data as UDP, e.g. 128 MiB × 3 runs =
  // 402653184 bytes. The relay run must have carried none.
  if (punched.udpBytes < static_cast<int64_t>(size) * runs || relay.udpBytes != 0) Die("the paths were not the ones named");

  // Speeds are given relative to direct TCP. A goal counts as met only when both the write and
  // read ratios reach it, and a goal of 0 prints no verdict.
  auto ratio = [&](const char* what, const Figures& f, double goal) {
    double wr = f.writeMBs / direct.writeMBs, rr = f.readMBs / direct.readMBs;
    std::printf("%-14s / direct: write %.2f  read %.2f", what, wr, rr);
    if (goal > 0) std::printf("   (goal >= %.1f: %s)", goal, wr >= goal && rr >= goal ? "met" : "not met");
    std::printf("\n");
  };
  ratio("punched-quic", punched, 0.5);
  if (loss > 0) ratio(lossy.path.c_str(), lossy, 0.0);
  ratio("relay", relay, 0.4);
  return 0;
}
