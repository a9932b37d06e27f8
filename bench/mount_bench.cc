// Sequential read and write speed through a mounted share beside the same
// work on the local disk. Owner and mount run in one process but meet as two
// agents do on the direct path: loopback TCP, TLS 1.3 with device
// certificates pinned by key, gRPC through the bridge. Needs root and
// /dev/fuse.
//
//   mount_bench [--size MiB] [--block KiB]
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "desktop/internal/localfs/localfs.h"
#include "desktop/internal/mount/host.h"
#include "desktop/internal/mount/remotefs.h"
#include "platform/fuse/host.h"
#include "shared/bridge/bridge.h"
#include "shared/identity/keypair.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds taken to write size bytes to path in blocks of buf.size().
double writeFile(const std::string& path, const std::vector<char>& buf, size_t size) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (size_t done = 0; done < size; done += buf.size()) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double readFile(const std::string& path, std::vector<char>& buf, size_t size) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  if (n < 0 || total != size) {
    std::fprintf(stderr, "read %s: got %zu of %zu bytes\n", path.c_str(), total, size);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}


void row(const char* what, size_t size, double local, double mounted) {
  double mb = static_cast<double>(size) / 1e6;
  std::printf("sequential %-16s local %8.1f MB/s   mount %8.1f MB/s   mount/local %.2f\n", what, mb / local, mb / mounted,
              local / mounted);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"read and write speed through a mounted share"};
  size_t sizeMiB = 512, blockKiB = 1024;
  app.add_option("--size", sizeMiB, "file size in MiB")->check(CLI::PositiveNumber);
  app.add_option("--block", blockKiB, "block size of each read and write in KiB")->check(CLI::PositiveNumber);
  bool defaultMalloc = false;
  app.add_flag("--default-malloc", defaultMalloc, "keep glibc's default trimming of freed memory");
  CLI11_PARSE(app, argc, argv);
  // Every 1 MiB message is allocated and freed; with glibc's defaults the
  // freed memory goes back to the system and each message faults its pages
  // in again, which costs several times the copy itself.
  if (!defaultMalloc) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  const size_t size = sizeMiB << 20;

  char tmpl[] = "/tmp/kelpa-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = tmpl, owner = home / "owner", local = home / "local";
  fs::create_directories(owner);
  fs::create_directories(local);
  ::setenv("HOME", tmpl, 1);

  auto server = kelpa::localfs::NewServer(
      {{"bench", "bench", owner.string()}},
      [](grpc::ServerContext*, const std::string&) { return kelpa::acl::PermRW; });
  auto ownerKey = kelpa::identity::Generate(), mountKey = kelpa::identity::Generate();
  auto ownerCert = kelpa::tlsutil::CertFromKey(*ownerKey), mountCert = kelpa::tlsutil::CertFromKey(*mountKey);
  kelpa::bridge::ServerOptions so;
  so.services = {server.get()};
  so.tls = *kelpa::tlsutil::ServerConfig(*ownerCert);
  auto rpc = std::move(*kelpa::bridge::Server::Start(std::move(so)));
  std::shared_ptr<kelpa::tcpconn::TcpListener> lis = std::move(*kelpa::tcpconn::Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)rpc->Serve(*lis); });
  kelpa::Context ctx = kelpa::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto carrier = kelpa::tcpconn::Dial(ctx, "127.0.0.1:" + std::to_string(lis->Port()));
  if (!carrier.ok()) {
    std::fprintf(stderr, "dial: %s\n", carrier.status().message().c_str());
    return 1;
  }
  auto conn =
      kelpa::bridge::Connect(ctx, std::move(*carrier), *kelpa::tlsutil::ClientConfig(*mountCert, ownerKey->Public));
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.status().message().c_str());
    return 1;
  }
  auto mounter = kelpa::mount::New(kelpa::mount::NewRemoteFS((*conn)->Channel(), "bench"));
  kelpa::Status st = mounter->Start("Z:", {});
  if (!st.ok()) {
    std::fprintf(stderr, "mount: %s\n", st.message().c_str());
    fs::remove_all(home);
    return 1;
  }
  const std::string mounted = *kelpa::platform::fuse::MountFolder("Z:", {});

  std::vector<char> buf(blockKiB << 10);
  std::mt19937 rng(7);
  for (char& c : buf) c = static_cast<char>(rng());

  std::printf("%zu MiB file, %zu KiB blocks, loopback TCP + TLS 1.3 + gRPC, %s malloc\n", sizeMiB, blockKiB,
              defaultMalloc ? "default" : "untrimmed");
  double localWrite = writeFile((local / "w.bin").string(), buf, size);
  double mountWrite = writeFile(mounted + "/w.bin", buf, size);
  row("write", size, localWrite, mountWrite);
  // Both reads of a row find the owner's file in the same state: on the
  // disk, then in the page cache.
  const std::string file = (owner / "w.bin").string();
  kelpa::bench::DropCache(file);
  double localCold = readFile(file, buf, size);
  kelpa::bench::DropCache(file);
  double mountCold = readFile(mounted + "/w.bin", buf, size);
  row("read from disk", size, localCold, mountCold);
  double localWarm = readFile(file, buf, size);
  double mountWarm = readFile(mounted + "/w.bin", buf, size);
  row("read from cache", size, localWarm, mountWarm);

  mounter->Stop();
  mounter->Wait(std::chrono::seconds(30));
  (*conn)->Close();
  rpc->Shutdown();
  serving.join();
  fs::remove_all(home);
  return 0;
}
