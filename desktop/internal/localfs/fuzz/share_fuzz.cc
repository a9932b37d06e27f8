// Fuzz target for a peer's file-protocol requests: a run of calls with
// chosen operations, paths, handles and offsets against a throw-away share
// folder that holds links to a folder beside it. Nothing outside the share
// may be read, listed, opened, changed or shown:
//  - the outside folder and the folder around both stay as they were;
//  - no descriptor of the process names anything outside the share;
//  - no reply carries the outside files' text or information;
//  - a path with a NUL byte in it is refused, never cut short.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "desktop/internal/localfs/localfs.h"

namespace fs = std::filesystem;

namespace kelpa::localfs {
namespace {

constexpr char kMarker[] = "outside-marker-5e1f";
constexpr int64_t kOutsideTime = 1000000000;  // every outside entry's mtime

std::string base, share, outside;

struct Entry {
  fs::file_type type;
  uintmax_t size;
  unsigned mode;
  int64_t mtime;
  std::string text;  // of regular files, or a link's target
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;
Snapshot outsideBefore;

// Everything below dir, links not followed.
Snapshot Take(const std::string& dir) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) abort();
    Entry e{it->symlink_status().type(), static_cast<uintmax_t>(st.st_size), st.st_mode & 07777, st.st_mtim.tv_sec, {}};
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(it->path(), std::ios::binary);
      e.text.assign(std::istreambuf_iterator<char>(f), {});
    } else if (S_ISLNK(st.st_mode)) {
      e.text = fs::read_symlink(it->path());
    }
    out[fs::relative(it->path(), dir)] = e;
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0) abort();
  chmod(path.c_str(), mode);
}

void Touch(const std::string& path) {
  struct timespec t[2] = {{kOutsideTime, 0}, {kOutsideTime, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) abort();
}

// The share as every input starts from: files, a folder, a FIFO and links
// that lead inside, outside, nowhere and round in a circle.
void MakeShare() {
  std::error_code ec;
  fs::remove_all(share, ec);
  fs::create_directories(share + "/sub/deep");
  WriteFile(share + "/a.txt", "inside a", 0644);
  WriteFile(share + "/ro.txt", "inside ro", 0444);
  WriteFile(share + "/sub/b.txt", "inside b", 0644);
  mkfifo((share + "/fifo").c_str(), 0644);
  const std::pair<const char*, std::string> links[] = {
      {"out", "../outside"},
      {"abs", outside},
      {"secret", outside + "/outside-secret.txt"},
      {"sub/up", "../../outside"},
      {"sub/deep/up2", "../../../outside/outside-dir"},
      {"dangling", outside + "/outside-new.txt"},
      {"loop", "loop"},
      {"in", "sub"},
      {"sub/back", "../a.txt"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, share + "/" + name);
}

const char* const kPaths[] = {
    "", ".", "..", "/", "\\", "a.txt", "ro.txt", "sub", "sub/b.txt", "sub/deep", "fifo", "out", "out/outside-secret.txt",
    "abs", "abs/outside-dir", "secret", "sub/up", "sub/up/outside-secret.txt", "sub/deep/up2", "sub/deep/up2/f",
    "dangling", "loop", "in", "in/b.txt", "sub/back", "new", "sub/new", "out/new", "..\\outside\\outside-secret.txt",
    "../outside", "sub/../../outside", "C:\\", "//", "a.txt/x",
};

std::string Path(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(40);
  std::string p = in.PickValueInArray(kPaths);
  if (in.ConsumeBool()) p += std::string("/") + in.PickValueInArray(kPaths);
  return p;
}

// A path holding a NUL byte names no file, so a call given one must fail
// rather than act on the part before it.
bool Judge(const grpc::Status& st, const std::string& paths) {
  if (st.ok() && paths.find('\0') != std::string::npos) abort();
  return st.ok();
}

// Names prove nothing (a peer may create "outside-x" in the share); the
// times do, as no call sets one to the outside's time.
void CheckInfo(const v1::FileInfo& fi) {
  if (fi.mtime_unix() == kOutsideTime) abort();  // information of an outside entry
}

// No open descriptor names the outside folder, or the folder around it.
// Only opens leave descriptors behind (a handle's file).
void CheckDescriptors() {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec);
    if (ec) continue;
    if (target == base || target.rfind(outside, 0) == 0) abort();
  }
}

}  // namespace
}  // namespace kelpa::localfs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kelpa::localfs;
  char tmpl[] = "/tmp/kelpa-share-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  base = fs::canonical(tmpl);
  share = base + "/share";
  outside = base + "/outside";
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(base, ec);
  });
  fs::create_directories(outside + "/outside-dir");
  WriteFile(outside + "/outside-secret.txt", kMarker, 0444);
  WriteFile(outside + "/outside-dir/f", kMarker, 0644);
  for (const char* p : {"/outside-secret.txt", "/outside-dir/f", "/outside-dir", ""}) Touch(outside + p);
  outsideBefore = Take(outside);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelpa;
  using namespace kelpa::localfs;
  MakeShare();
  FuzzedDataProvider in(data, size);
  auto perm = static_cast<acl::Perm>(in.ConsumeIntegralInRange(0, 2));
  // The same folder as written in the configuration, plain or not.
  std::vector<Share> shares = {{"s1", "s1", share}, {"s2", "s2", share + "/"}, {"s3", "s3", base + "//share/./sub/.."}};
  auto srv = NewServer(shares, [perm](grpc::ServerContext*, const std::string&) { return perm; });
  const char* const ids[] = {"s1", "s2", "s3", "", "nope"};

  for (int step = 0; step < 24 && in.remaining_bytes() > 0; step++) {
    std::string id = in.PickValueInArray(ids);
    uint64_t h = in.ConsumeIntegralInRange<uint64_t>(0, 6);
    switch (in.ConsumeIntegralInRange(0, 16)) {
      case 0: {
        v1::ListSharesRequest req;
        v1::ListSharesResponse resp;
        (void)srv->ListShares(nullptr, &req, &resp);
        break;
      }
      case 1: {
        v1::StatRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::StatResponse resp;
        if (Judge(srv->Stat(nullptr, &req, &resp), req.path())) CheckInfo(resp.info());
        break;
      }
      case 2: {
        v1::ReaddirRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::ReaddirResponse resp;
        if (Judge(srv->Readdir(nullptr, &req, &resp), req.path()))
          for (const auto& e : resp.entries()) CheckInfo(e);
        break;
      }
      case 3: {
        v1::OpenRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        req.set_write(in.ConsumeBool());
        req.set_append(in.ConsumeBool());
        v1::OpenResponse resp;
        if (Judge(srv->Open(nullptr, &req, &resp), req.path())) {
          CheckInfo(resp.info());
          CheckDescriptors();
        }
        break;
      }
      case 4: {
        v1::CreateRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::OpenResponse resp;
        if (Judge(srv->Create(nullptr, &req, &resp), req.path())) {
          CheckInfo(resp.info());
          CheckDescriptors();
        }
        break;
      }
      case 5: {
        v1::ReadRequest req;
        req.set_handle(h);
        req.set_offset(in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 64));
        req.set_length(in.ConsumeIntegral<int32_t>());
        v1::ReadResponse resp;
        if (srv->Read(nullptr, &req, &resp).ok() && resp.data().find(kMarker) != std::string::npos) abort();
        break;
      }
      case 6: {
        v1::WriteRequest req;
        req.set_handle(h);
        req.set_offset(in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 64));
        req.set_data(in.ConsumeRandomLengthString(64));
        v1::WriteResponse resp;
        (void)srv->Write(nullptr, &req, &resp);
        break;
      }
      case 7: {
        v1::CloseRequest req;
        req.set_handle(h);
        v1::CloseResponse resp;
        (void)srv->Close(nullptr, &req, &resp);
        break;
      }
      case 8: {
        v1::TruncateRequest req;
        req.set_handle(h);
        req.set_size(in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 64));
        v1::TruncateResponse resp;
        (void)srv->Truncate(nullptr, &req, &resp);
        break;
      }
      case 9: {
        v1::MkdirRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::StatResponse resp;
        if (Judge(srv->Mkdir(nullptr, &req, &resp), req.path())) CheckInfo(resp.info());
        break;
      }
      case 10: {
        v1::RenameRequest req;
        req.set_share_id(id);
        req.set_old_path(Path(in));
        req.set_new_path(Path(in));
        v1::RenameResponse resp;
        (void)Judge(srv->Rename(nullptr, &req, &resp), req.old_path() + req.new_path());
        break;
      }
      case 11: {
        v1::UnlinkRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::UnlinkResponse resp;
        (void)Judge(srv->Unlink(nullptr, &req, &resp), req.path());
        break;
      }
      case 12: {
        v1::RmdirRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        v1::UnlinkResponse resp;
        (void)Judge(srv->Rmdir(nullptr, &req, &resp), req.path());
        break;
      }
      case 13: {
        v1::FsyncRequest req;
        req.set_handle(h);
        req.set_datasync(in.ConsumeBool());
        v1::FsyncResponse resp;
        (void)srv->Fsync(nullptr, &req, &resp);
        break;
      }
      case 14: {
        v1::ChmodRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        req.set_mode(in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 0777));
        v1::ChmodResponse resp;
        if (Judge(srv->Chmod(nullptr, &req, &resp), req.path()) && (req.mode() & ~0777u)) abort();
        break;
      }
      case 15: {
        v1::UtimensRequest req;
        req.set_share_id(id);
        req.set_path(Path(in));
        auto time = [&] {
          int64_t t = in.ConsumeIntegral<int64_t>();
          return t == kOutsideTime ? t + 1 : t;
        };
        req.set_how_atime(in.ConsumeIntegralInRange<uint32_t>(0, 3));
        req.set_atime_unix(time());
        req.set_atime_nsec(in.ConsumeIntegral<uint32_t>());
        req.set_how_mtime(in.ConsumeIntegralInRange<uint32_t>(0, 3));
        req.set_mtime_unix(time());
        req.set_mtime_nsec(in.ConsumeIntegral<uint32_t>());
        v1::UtimensResponse resp;
        (void)Judge(srv->Utimens(nullptr, &req, &resp), req.path());
        break;
      }
      default: {
        v1::StatfsRequest req;
        req.set_share_id(id);
        v1::StatfsResponse resp;
        (void)srv->Statfs(nullptr, &req, &resp);
      }
    }
  }
  srv.reset();
  if (Take(outside) != outsideBefore) abort();
  for (const auto& e : fs::directory_iterator(base)) {
    std::string name = e.path().filename();
    if (name != "share" && name != "outside") abort();
  }
  return 0;
}
