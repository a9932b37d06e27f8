/*
 * Helpers for end-to-end sharing tests. Peer wraps a User whose agent is driven over its pipe:
 * Start reads the daemon's device id and file-service port from the agent log, and the destructor
 * stops the agent and lazily detaches any mounts left under its home. The free functions add and
 * grant shares, run shell commands with a deadline, count mounts, write and hash files, look up
 * TCP state in /proc/net/tcp and talk to the agent's UNC pipe. SharePairTest builds a server, two
 * befriended started peers and Alice's photos share, and MountedShareTest adds Bob's read-write
 * mount of it at Z.
 */
#include "tests/e2e_share/share_env.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "platform/fuse/testing.h"
#include "platform/localpipe/localpipe.h"

namespace kelpa::testing {

namespace {

namespace fs = std::filesystem;

// Runs f with XDG_RUNTIME_DIR set to dir, as the agent sees it.
template <typename F>
auto WithRuntimeDir(const std::string& dir, F f) {
  const char* old = getenv("XDG_RUNTIME_DIR");
  // The value is copied before setenv, because the pointer getenv returned may not stay valid once
  // the variable is overwritten.
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto r = f();
  // Restores the earlier state exactly: an absent variable is unset again rather than left set to
  // an empty string.
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
  return r;
}

}  // namespace

void SweepMounts(const std::string& dir) {
  // MNT_DETACH unmounts lazily, so a busy or dead FUSE mount is also taken off; failures are
  // ignored.
  for (const std::string& m : platform::fuse::testing::TempHome::mountsBelow(dir)) umount2(m.c_str(), MNT_DETACH);
}

Peer::Peer(TestServer& srv, const std::string& username) {
  // A failed registration is only a non-fatal expectation, so the object is still built and later
  // calls fail on their own.
  Status s = Register(srv, username);
  EXPECT_TRUE(s.ok()) << s.message();
}

Peer::~Peer() {
  // SIGTERM comes first so the agent can detach its own mounts; Kill then ends it if it is still
  // running, and SweepMounts clears whatever it left.
  agent().process().Signal(SIGTERM, 15000);
  agent().process().Kill();
  SweepMounts(home());
}

std::string Peer::Error(const std::string& method, const json& params) {
  auto pipe = Connect();
  if (!pipe) return "no pipe";
  // A non-object reply, such as after a timeout or a closed pipe, is reported as "no reply".
  json r = pipe->Call(method, params, 120000);
  if (!r.is_object()) return "no reply";
  // A failed reply without an "error" field yields "?", so a failure is never mistaken for
  // success.
  return r.value("ok", false) ? "" : r.value("error", "?");
}

bool Peer::Start() {
  // Only log text written after this point is searched, so a "daemon up" line from an earlier
  // start is not matched.
  size_t seen = Log().size();
  json r = Call("Start");
  if (!r.is_object() || !r.value("ok", false)) {
    ADD_FAILURE() << "Start: " << r.dump();
    return false;
  }
  static const std::regex up(R"(daemon up: device=(\S*) fs=\[127\.0\.0\.1:(\d+))");
  std::smatch m;
  std::string tail;
  bool ok = WaitUntil(30000, [&] {
    // tail lives outside the lambda because m points into it, and m is still read after WaitUntil
    // returns.
    tail = Log().substr(seen);
    return std::regex_search(tail, m, up);
  });
  if (!ok) {
    ADD_FAILURE() << "daemon not up: " << Log();
    return false;
  }
  device_id = m[1];
  fs_port = std::stoi(m[2]);
  return true;
}

void Peer::Restart(const std::function<void()>& while_stopped) {
  EXPECT_EQ(agent().process().Signal(SIGTERM, 30000), 0) << Log();
  while_stopped();
  EXPECT_TRUE(RestartAgent());
}

std::string AddShare(Peer& owner, const std::string& name, const std::string& folder) {
  std::filesystem::create_directories(folder);
  json r = owner.Ok("AddShare", {{"name", name}, {"description", ""}, {"local_path", folder}});
  // An empty id means failure; SharePairTest::SetUp asserts on that.
  return r.is_object() ? r.value("share_id", "") : "";
}

void Grant(Peer& owner, const std::string& share_id, const Peer& friend_, const std::string& perm) {
  owner.Ok("GrantShare",
           {{"share_id", share_id}, {"grantee_type", "friend"}, {"grantee_id", friend_.id}, {"perm", perm}});
}

int Sh(const std::string& cmd, std::string* out, int timeout_ms) {
  TempDir tmp;
  std::string log = tmp / "out";
  Process p({"/bin/sh", "-c", cmd}, {}, log);
  int st = p.Wait(timeout_ms);
  if (st < 0) {
    // A negative pid signals the whole process group.
    kill(-p.pid(), SIGKILL);  // the shell's children too: it leads its group
    p.Kill();
  }
  if (out) *out = ReadFile(log);
  return st;
}

int MountsAt(const std::string& path) {
  int n = 0;
  // Exact matches are counted, so two mounts stacked on one path give 2.
  for (const std::string& m : platform::fuse::testing::TempHome::mountsBelow(fs::path(path).parent_path())) {
    n += m == path;
  }
  return n;
}

void WriteRandomFile(const std::string& path, size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    // The last block is cut short: a 2.5 MiB file is written as 1 MiB, 1 MiB and then 0.5 MiB. The
    // same seed always gives the same bytes.
    size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string Sha256File(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // This text never equals a hex digest, so a comparison fails and shows the path.
  if (!f) return "missing " + path;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last partial read fails but still sets gcount above zero, so the tail is hashed; the loop
  // stops on the next read, which gets 0 bytes.
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

bool EstablishedTo(int port) {
  // Lines: "sl local rem st ...", addresses as HEXIP:HEXPORT, state 01.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the header line.
  std::getline(in, line);
  char want[8];
  // Port 4443 becomes "115B", the upper-case hex form the file uses.
  snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st;
    if (!(f >> sl >> local >> remote >> st)) continue;
    // State 01 is ESTABLISHED. Only the remote port is compared, whatever the address, and only
    // IPv4 entries are read.
    if (st == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == want) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> UncRequest(Peer& p, const std::string& lines, bool half_close) {
  // The pipe name is resolved under XDG_RUNTIME_DIR, so it has to be the agent's folder while
  // dialing.
  auto c = WithRuntimeDir(p.RuntimeDir(), [] { return platform::DialPipe("\\\\.\\pipe\\kelpa-unc"); });
  if (!c.ok()) return std::nullopt;
  PipeClient client(std::move(*c));
  // A failed send gives an empty list rather than nullopt, which is kept for a pipe that could not
  // be opened.
  if (!client.Send(lines)) return std::vector<std::string>{};
  // Closing only the sending side signals end of input while the replies can still be read.
  if (half_close) shutdown(client.conn().fd(), SHUT_WR);
  std::vector<std::string> out;
  while (auto l = client.ReadLine(90000)) out.push_back(*l);
  return out;
}

}  // namespace kelpa::testing

namespace kelpa::testing {

void SharePairTest::SetUp() {
  auto s = StartBuiltInServer();
  ASSERT_TRUE(s.ok()) << s.status().message();
  srv = std::move(*s);
  alice = std::make_unique<Peer>(*srv, "alice");
  bob = std::make_unique<Peer>(*srv, "bob");
  MakeFriends(*alice, *bob);
  ASSERT_TRUE(alice->Start());
  ASSERT_TRUE(bob->Start());
  photos = AddShare(*alice, "photos", alice->Folder("photos"));
  ASSERT_FALSE(photos.empty());
  std::ofstream(alice->Folder("photos/hello.txt"), std::ios::binary) << "hello from alice";
}

void MountedShareTest::SetUp() {
  SharePairTest::SetUp();
  // An ASSERT in the base SetUp only returns from that function, so the failure is checked here
  // before going on.
  if (HasFatalFailure()) return;
  Grant(*alice, photos, *bob, "rw");
  ASSERT_EQ(bob->Error("Mount", {{"share_id", photos}, {"mountpoint", "Z:"}}), "");
  z = bob->MountPath("Z");
  owner = alice->Folder("photos");
}

json SharePairTest::Info() { return bob->Ok("MountInfo", {{"share_id", photos}}); }

}  // namespace kelpa::testing
