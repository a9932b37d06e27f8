// RemoteFS against a scripted owner: a real gRPC server whose answers the
// test sets and whose calls it records, mostly through a real FUSE mount.
#include "desktop/internal/mount/remotefs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <variant>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/internal/localfs/open_linux.h"
#include "desktop/internal/mount/host.h"
#include "platform/fuse/testing.h"
#include "shared/pb/fs_errno.h"
#include "shared/pb/fs_server.h"

namespace kelpa::mount {
namespace {

using grpc::StatusCode;

using localfs::Fd;

// Gives the byte every scripted file holds at offset i. It depends only on the offset, so a byte
// copied to the wrong place fails the comparison. For example, byteAt(0) is 7 and byteAt(1) is 38.
char byteAt(int64_t i) { return static_cast<char>((i * 31 + 7) & 0xff); }

// One recorded call to the owner. Fields a method does not fill stay zero. Fsync reuses write for
// its datasync flag and length for the count of writes seen so far.
struct Call {
  explicit Call(std::string m, std::string p = "") : method(std::move(m)), path(std::move(p)) {}
  std::string method;
  std::string path;
  uint64_t handle = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool write = false;
  bool append = false;
};

// Takes the calls by value and sorts the copy by offset, because writes carried out behind the
// writer can reach the owner in any order. std::sort is not stable, so calls with equal offsets
// come back in no fixed order.
std::vector<Call> byOffset(std::vector<Call> calls) {
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.offset < b.offset; });
  return calls;
}

// A gRPC file-system service whose answers come from public fields the tests set and which records
// each call it handles. Handlers run on gRPC's threads while the test thread reads and changes the
// same fields, so mu guards calls, files and the answer settings.
class ScriptedOwner : public v1::UnimplementedFileSystemServer {
 public:
  // Registers the root as a directory so that Stat of "/" succeeds before any file is added.
  ScriptedOwner() {
    v1::FileInfo dir;
    dir.set_is_dir(true);
    dir.set_mode(0777);
    files["/"] = dir;
  }

  // The path must start with "/": the listed name is the path minus its first character. The fixed
  // mtime is what the attribute test expects to see back.
  void addFile(const std::string& path, int64_t size, uint32_t mode) {
    v1::FileInfo fi;
    fi.set_name(path.substr(1));
    fi.set_size(size);
    fi.set_mode(mode);
    fi.set_mtime_unix(1700000000);
    std::lock_guard<std::mutex> l(mu);
    files[path] = fi;
  }

  // Returns copies of the calls of one method in arrival order and leaves them recorded, so a
  // second take returns them again until clear() is called.
  std::vector<Call> take(const std::string& method) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }

  // The names of all recorded calls in arrival order, used to check the sequence of calls a single
  // operation makes.
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.method);
    return out;
  }

  void clear() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
  }

  // The next busyLeft calls of Stat, Open and Write are answered busyAnswer
  // instead; needs mu.
  grpc::Status busy() {
    // Counts down one busy answer per call. With busyLeft at 3, the next three busy-checked calls
    // get busyAnswer and busyAnswered reaches 3. Callers check this before recording, so a call
    // answered busy leaves no Call behind.
    if (busyLeft == 0) return grpc::Status::OK;
    busyLeft--;
    busyAnswered++;
    return busyAnswer;
  }

  grpc::Status Stat(grpc::ServerContext*, const v1::StatRequest* req, v1::StatResponse* resp) override {
    std::lock_guard<std::mutex> l(mu);
    if (grpc::Status b = busy(); !b.ok()) return b;
    calls.emplace_back("Stat", req->path());
    auto it = files.find(req->path());
    // NOT_FOUND is the code that the errno table turns into -ENOENT.
    if (it == files.end()) return grpc::Status(StatusCode::NOT_FOUND, "stat: no such file");
    *resp->mutable_info() = it->second;
    return grpc::Status::OK;
  }

  // Only the root has entries, and it lists every file except itself. Any other path gets an empty
  // listing with OK, which is why "/sub" shows nothing but "." and "..".
  grpc::Status Readdir(grpc::ServerContext*, const v1::ReaddirRequest* req, v1::ReaddirResponse* resp) override {
    std::lock_guard<std::mutex> l(mu);
    calls.emplace_back("Readdir", req->path());
    if (req->path() == "/")
      for (const auto& [path, fi] : files)
        if (path != "/") *resp->add_entries() = fi;
    return grpc::Status::OK;
  }

  grpc::Status Open(grpc::ServerContext*, const v1::OpenRequest* req, v1::OpenResponse* resp) override {
    std::lock_guard<std::mutex> l(mu);
    if (grpc::Status b = busy(); !b.ok()) return b;
    Call c{"Open", req->path()};
    c.write = req->write();
    c.append = req->append();
    calls.push_back(c);
    // Existence is checked before openAnswer, so a missing path answers NOT_FOUND whatever
    // openAnswer holds. Handles count up from 1 and are given out only when an Open succeeds.
    if (!files.count(req->path())) return grpc::Status(StatusCode::NOT_FOUND, "open: no such file");
    if (!openAnswer.ok()) return openAnswer;
    resp->set_handle(++lastHandle);
    *resp->mutable_info() = files[req->path()];
    return grpc::Status::OK;
  }

  // Read is not busy-checked. The reply is built after mu is released, and every path and handle
  // is served the same readSize bytes of the byteAt pattern.
  grpc::Status Read(grpc::ServerContext*, const v1::ReadRequest* req, v1::ReadResponse* resp) override {
    int64_t size, extra;
    {
      std::unique_lock<std::mutex> l(mu);
      Call c{"Read"};
      c.handle = req->handle();
      c.offset = req->offset();
      c.length = req->length();
      calls.push_back(c);
      // The call is recorded before it fails, so tests can count the failing piece. A value of -1
      // turns the failure off.
      if (failReadsFrom >= 0 && req->offset() >= failReadsFrom)
        return grpc::Status(StatusCode::UNAVAILABLE, "connection lost");
      // wait releases mu while it blocks, so other calls go on during a stall. stopOwner clears
      // stall and notifies, so server shutdown is not held up by a handler parked here.
      if (stall) stallCv.wait(l, [&] { return !stall; });
      size = readSize;
      extra = readExtra;
    }
    // The reply runs to the asked end plus readExtra, cut at readSize. For example, with readSize
    // at 3 MiB, an offset of 2 MiB+100 and a length of 1 MiB give end = 3 MiB, which is 1 MiB-100
    // bytes with eof set.
    int64_t end = std::min(size, req->offset() + req->length() + extra);
    std::string data;
    for (int64_t i = req->offset(); i < end; ++i) data += byteAt(i);
    resp->set_data(data);
    resp->set_eof(end >= size);
    return grpc::Status::OK;
  }

  // Only the size of the data is recorded, not its contents. The writes counter covers every Write
  // since construction and is not reset by clear().
  grpc::Status Write(grpc::ServerContext*, const v1::WriteRequest* req, v1::WriteResponse* resp) override {
    std::lock_guard<std::mutex> l(mu);
    if (grpc::Status b = busy(); !b.ok()) return b;
    Call c{"Write"};
    c.handle = req->handle();
    c.offset = req->offset();
    c.length = static_cast<int64_t>(req->data().size());
    calls.push_back(c);
    ++writes;
    // A zeroWritesFrom of 0 turns this off. For example, with writes at 3 and zeroWritesFrom at 5,
    // the 4th write is answered in full and the 5th and later ones are answered 0.
    resp->set_written(zeroWritesFrom > 0 && writes >= zeroWritesFrom ? 0 : static_cast<int32_t>(req->data().size()));
    return grpc::Status::OK;
  }

  grpc::Status Close(grpc::ServerContext*, const v1::CloseRequest* req, v1::CloseResponse*) override {
    std::lock_guard<std::mutex> l(mu);
    Call c{"Close"};
    c.handle = req->handle();
    calls.push_back(c);
    return grpc::Status::OK;
  }

  // The requested size is recorded as length. truncateAnswer is a default-constructed
  // grpc::Status, which is OK until a test sets it.
  grpc::Status Truncate(grpc::ServerContext*, const v1::TruncateRequest* req, v1::TruncateResponse*) override {
    std::lock_guard<std::mutex> l(mu);
    Call c{"Truncate"};
    c.handle = req->handle();
    c.length = req->size();
    calls.push_back(c);
    return truncateAnswer;
  }

  // Records datasync as write and the writes that had arrived as length.
  grpc::Status Fsync(grpc::ServerContext*, const v1::FsyncRequest* req, v1::FsyncResponse*) override {
    std::lock_guard<std::mutex> l(mu);
    Call c{"Fsync"};
    c.handle = req->handle();
    c.write = req->datasync();
    c.length = writes;
    calls.push_back(c);
    return fsyncAnswer;
  }

  // Free space is always a quarter of total. A total of 0 stands for an owner that does not know
  // its size.
  grpc::Status Statfs(grpc::ServerContext*, const v1::StatfsRequest*, v1::StatfsResponse* resp) override {
    std::lock_guard<std::mutex> l(mu);
    calls.emplace_back("Statfs");
    resp->set_total_bytes(total);
    resp->set_free_bytes(total / 4);
    return grpc::Status::OK;
  }

  // Guards every field below and every recorded call.
  std::mutex mu;
  std::condition_variable stallCv;
  std::vector<Call> calls;
  std::map<std::string, v1::FileInfo> files;
  uint64_t lastHandle = 0;
  // 3 MiB: the size every Read serves, whatever size the file was added with.
  int64_t readSize = 3 << 20;
  int64_t readExtra = 0;  // bytes sent beyond what was asked
  int64_t failReadsFrom = -1;
  bool stall = false;
  int writes = 0;
  int zeroWritesFrom = 0;  // the Nth write and later answer written 0
  grpc::Status truncateAnswer;
  grpc::Status openAnswer;
  grpc::Status fsyncAnswer;
  uint64_t total = 0;
  int busyLeft = 0;
  int busyAnswered = 0;
  grpc::Status busyAnswer;
};

// A real gRPC server on loopback for one service, and a channel to it.
struct Served {
  explicit Served(grpc::Service* svc) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The 64 MiB limits on both ends let listings of tens of megabytes reach RemoteFS, so the
    // client's own bounds are what get tested rather than gRPC's default limit.
    b.SetMaxReceiveMessageSize(64 << 20);
    b.RegisterService(svc);
    rpc = b.BuildAndStart();
    EXPECT_NE(port, 0);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  }
  ~Served() { stop(); }
  void stop() {
    // A deadline of now cancels pending calls at once. Resetting rpc makes a second stop() do
    // nothing, so the destructor can run after an explicit stop.
    if (rpc) rpc->Shutdown(std::chrono::system_clock::now());
    rpc.reset();
  }

  std::unique_ptr<grpc::Server> rpc;
  std::shared_ptr<grpc::Channel> channel;
};

// Each test gets its own temporary home, scripted owner, server and RemoteFS. service() is virtual
// and is called from SetUp rather than from a constructor, so a derived fixture can serve a
// different owner.
class RemoteFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<Served>(service());
    channel = served->channel;
    rfs = NewRemoteFS(channel, "s1");
  }

  // The mount is stopped and waited for before the server goes down. stopOwner releases stalled
  // reads before Shutdown, so no handler is left waiting on stallCv.
  void TearDown() override {
    if (mounter) {
      mounter->Stop();
      EXPECT_TRUE(mounter->Wait(std::chrono::seconds(30)));
    }
    stopOwner();
  }

  virtual grpc::Service* service() { return &owner; }

  // Clears stall under mu and then wakes the waiters. It can be called twice, once in a test and
  // again in TearDown, because Served::stop is repeatable.
  void stopOwner() {
    {
      std::lock_guard<std::mutex> l(owner.mu);
      owner.stall = false;
    }
    owner.stallCv.notify_all();
    if (served) served->stop();
  }

  // Mounts rfs at the drive Z: and gives its folder.
  std::string mount() {
    mounter = New(rfs);
    Status st = mounter->Start("Z:", {});
    EXPECT_TRUE(st.ok()) << st.message();
    // The tests expect drive "Z:" to appear as the folder kelpa/Z under the temporary home.
    return home.path() + "/kelpa/Z";
  }

  platform::fuse::testing::TempHome home;
  ScriptedOwner owner;
  std::unique_ptr<Served> served;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<RemoteFS> rfs;
  std::unique_ptr<Mounter> mounter;
};

// The result is a negative error number, and OK gives 0. Codes without an errno of their own all
// become -EIO.
TEST(RemoteFSErrno, StatusCodesBecomeErrorNumbers) {
  const std::pair<grpc::StatusCode, int> cases[] = {
      {StatusCode::OK, 0},
      {StatusCode::INVALID_ARGUMENT, -EINVAL},
      {StatusCode::NOT_FOUND, -ENOENT},
      {StatusCode::ALREADY_EXISTS, -EEXIST},
      {StatusCode::PERMISSION_DENIED, -EACCES},
      {StatusCode::RESOURCE_EXHAUSTED, -EMFILE},
      {StatusCode::DEADLINE_EXCEEDED, -EIO},
      {StatusCode::UNAVAILABLE, -EIO},
      {StatusCode::INTERNAL, -EIO},
      {StatusCode::UNIMPLEMENTED, -EIO},
      {StatusCode::UNAUTHENTICATED, -EIO},
  };
  for (const auto& [code, err] : cases)
    EXPECT_EQ(errnoOf(code == StatusCode::OK ? grpc::Status::OK : grpc::Status(code, "x")), err) << code;
}

// A newer owner's own error number wins over the code, except where the
// code itself is the answer (too many handles).
TEST(RemoteFSErrno, TheOwnersErrorNumberWinsOverTheCode) {
  // The last two rows are the exceptions: RESOURCE_EXHAUSTED stays -EMFILE even when the owner
  // sends ENOSPC, and a number outside the table falls back to -EIO.
  const std::tuple<grpc::StatusCode, int, int> cases[] = {
      {StatusCode::INTERNAL, ENOSPC, -ENOSPC},
      {StatusCode::INTERNAL, EDQUOT, -EDQUOT},
      {StatusCode::ALREADY_EXISTS, ENOTEMPTY, -ENOTEMPTY},
      {StatusCode::NOT_FOUND, ENOTDIR, -ENOTDIR},
      {StatusCode::INVALID_ARGUMENT, EISDIR, -EISDIR},
      {StatusCode::PERMISSION_DENIED, EPERM, -EPERM},
      {StatusCode::INTERNAL, EROFS, -EROFS},
      {StatusCode::RESOURCE_EXHAUSTED, ENOSPC, -EMFILE},
      {StatusCode::INTERNAL, 4095, -EIO},  // a number the table does not hold
  };
  for (const auto& [code, err, want] : cases)
    EXPECT_EQ(errnoOf(grpc::Status(code, "x", v1::OwnerErrorDetails(code, err))), want) << code << " " << err;
}

// Built from the channel, replies go straight into the caller's buffer;
// built from a stub, through a ReadResponse. Both read alike.
TEST_F(RemoteFSTest, ReadsMoveInPiecesOfOneMiB) {
  std::shared_ptr<RemoteFS> ways[] = {
      rfs, std::make_shared<RemoteFS>(std::shared_ptr<v1::FileSystem::StubInterface>(v1::FileSystem::NewStub(channel)),
                                      "s1")};
  for (const auto& fs : ways) {
    SCOPED_TRACE(fs == rfs ? "from the channel" : "from a stub");
    owner.clear();
    owner.failReadsFrom = -1;
    owner.readExtra = 0;
    // The buffer is exactly readSize, so a read from 0 takes three 1 MiB pieces at offsets 0, 1
    // MiB and 2 MiB, all on handle 5.
    std::vector<char> buf(3 << 20);
    ASSERT_EQ(fs->Read("/f", buf.data(), buf.size(), 0, 5), 3 << 20);
    auto reads = owner.take("Read");
    ASSERT_EQ(reads.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(reads[i].handle, 5u);
      EXPECT_EQ(reads[i].offset, int64_t{i} << 20);
      EXPECT_EQ(reads[i].length, 1 << 20);
    }
    // The step of 4093 does not divide 1 MiB, so the samples land at different places inside each
    // piece.
    for (size_t i = 0; i < buf.size(); i += 4093) ASSERT_EQ(buf[i], byteAt(static_cast<int64_t>(i)));

    // Past the end: stops at the first reply with eof.
    owner.clear();
    // Starting at 2 MiB+100, only 1 MiB-100 bytes remain. The first reply carries eof, so no
    // second piece is asked for.
    EXPECT_EQ(fs->Read("/f", buf.data(), buf.size(), (2 << 20) + 100, 5), (1 << 20) - 100);
    EXPECT_EQ(owner.take("Read").size(), 1u);

    // A reply longer than asked is cut to the caller's buffer.
    owner.readExtra = 50;
    // The 8 '#' bytes past the 100 the caller offers act as a guard. The owner answers 150 bytes,
    // and the guard must stay untouched.
    std::string small(100 + 8, '#');
    EXPECT_EQ(fs->Read("/f", small.data(), 100, 1000, 5), 100);
    EXPECT_EQ(small.substr(100), std::string(8, '#'));
    // The last byte copied is the file's byte at offset 1000+99.
    EXPECT_EQ(small[99], byteAt(1099));
    owner.readExtra = 0;

    // A failing second piece: the first piece's bytes.
    owner.clear();
    // Reads at or beyond 1 MiB fail. A read from 0 returns the first piece's 1 MiB, and a read
    // starting at 1 MiB has no good piece, so it returns -EIO. A read without a handle is expected
    // to return -EIO as well.
    owner.failReadsFrom = 1 << 20;
    EXPECT_EQ(fs->Read("/f", buf.data(), buf.size(), 0, 5), 1 << 20);
    EXPECT_EQ(fs->Read("/f", buf.data(), buf.size(), 1 << 20, 5), -EIO);
    EXPECT_EQ(fs->Read("/f", buf.data(), buf.size(), 0, kNoHandle), -EIO);
  }
}

// 3 MiB written at offset 10 goes out as three 1 MiB pieces, the third at 10+2 MiB. Setting
// zeroWritesFrom to writes+2 lets the next call's first piece through and answers its second with
// 0, so that call returns 1 MiB and sends no third piece.
TEST_F(RemoteFSTest, AZeroWrittenReplyStopsAWrite) {
  std::vector<char> buf(3 << 20, 'w');
  EXPECT_EQ(rfs->Write("/f", buf.data(), buf.size(), 10, 2), 3 << 20);
  auto writes = owner.take("Write");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].offset, 10 + (2 << 20));
  owner.clear();
  owner.zeroWritesFrom = owner.writes + 2;
  EXPECT_EQ(rfs->Write("/f", buf.data(), buf.size(), 0, 2), 1 << 20);
  EXPECT_EQ(owner.take("Write").size(), 2u);
  EXPECT_EQ(rfs->Write("/f", buf.data(), buf.size(), 0, kNoHandle), -EIO);
}

TEST_F(RemoteFSTest, EveryCallHasADeadline) {
  std::shared_ptr<RemoteFS> ways[] = {
      std::make_shared<RemoteFS>(std::shared_ptr<v1::FileSystem::StubInterface>(v1::FileSystem::NewStub(channel)),
                                 "s1", std::chrono::milliseconds(300)),
      std::make_shared<RemoteFS>(std::shared_ptr<grpc::ChannelInterface>(channel), "s1",
                                 std::chrono::milliseconds(300))};
  // Every Read now blocks until TearDown clears stall. Only the 300 ms deadline makes both kinds
  // of RemoteFS return, and each must return -EIO.
  owner.stall = true;
  char buf[16];
  for (const auto& quick : ways) EXPECT_EQ(quick->Read("/f", buf, sizeof buf, 0, 1), -EIO);
}

// The owner's modes do not reach the kernel: regular files show 0100644, or 0100666 when the owner
// says 0666. Directories, the root included, show 040755 even when the owner says 0500. Every
// entry belongs to the user running the mount.
TEST_F(RemoteFSTest, AttributesThroughTheMount) {
  owner.addFile("/ro", 5, 0444);
  owner.addFile("/zero", 6, 0);
  owner.addFile("/rw", 7, 0666);
  owner.addFile("/odd", 8, 0170644);  // stray type bits from the owner
  v1::FileInfo sub;
  sub.set_name("sub");
  sub.set_is_dir(true);
  sub.set_mode(0500);
  owner.files["/sub"] = sub;
  std::string dir = mount();

  const std::pair<const char*, mode_t> cases[] = {
      {"/ro", 0100644}, {"/zero", 0100644}, {"/rw", 0100666}, {"/odd", 0100644}, {"/sub", 040755}, {"", 040755},
  };
  for (const auto& [name, mode] : cases) {
    struct stat st;
    ASSERT_EQ(::stat((dir + name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(st.st_mode, mode) << name;
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
  }
  struct stat st;
  ASSERT_EQ(::stat((dir + "/rw").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(::stat((dir + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  // Listings begin with "." and "..", even an empty one.
  std::vector<std::string> names;
  // The root lists five entries and "/sub" gets an empty listing from the owner, so after the loop
  // names holds only the two dot entries, which the check after the loop relies on.
  for (const char* d : {"", "/sub"}) {
    DIR* dp = ::opendir((dir + d).c_str());
    ASSERT_NE(dp, nullptr);
    names.clear();
    while (struct dirent* de = ::readdir(dp)) names.push_back(de->d_name);
    ::closedir(dp);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
  }
  EXPECT_EQ(names.size(), 2u);

  // Accepted without effect.
  EXPECT_EQ(::chmod((dir + "/rw").c_str(), 0600), 0);
  struct timespec times[2] = {{1, 0}, {2, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, (dir + "/rw").c_str(), times, 0), 0);
}

TEST_F(RemoteFSTest, LargeReadsAndWritesReachTheOwnerInPiecesOfOneMiB) {
  owner.addFile("/big", 3 << 20, 0644);
  std::string dir = mount();
  // The file is opened for appending, yet the owner is expected to see write set and append clear.
  Fd fd(::open((dir + "/big").c_str(), O_RDWR | O_APPEND));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  auto opens = owner.take("Open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].write);
  EXPECT_FALSE(opens[0].append);

  std::vector<char> buf(3 << 20);
  ASSERT_EQ(::pread(fd.get(), buf.data(), buf.size(), 0), 3 << 20);
  for (size_t i = 0; i < buf.size(); i += 4093) ASSERT_EQ(buf[i], byteAt(static_cast<int64_t>(i)));
  // Readahead keeps several requests in flight, so they may arrive in any
  // order; on a busy machine the kernel may also drop part of what it read
  // ahead and ask for that part again, never for more than a piece.
  std::set<int64_t> pieces;
  for (const Call& r : owner.take("Read")) {
    EXPECT_LE(r.length, 1 << 20) << "at " << r.offset;
    EXPECT_LE(r.offset + r.length, 3 << 20) << "at " << r.offset;
    // Only whole, aligned 1 MiB pieces count towards the set. Repeated or partial requests are
    // allowed by the two checks above.
    if (r.length == 1 << 20 && r.offset % (1 << 20) == 0) pieces.insert(r.offset);
  }
  EXPECT_EQ(pieces, (std::set<int64_t>{0, 1 << 20, 2 << 20}));

  owner.clear();
  fd = Fd(::open((dir + "/big").c_str(), O_WRONLY));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::pwrite(fd.get(), buf.data(), buf.size(), 0), 3 << 20);
  // Writes are carried out behind the writer; fsync waits for them.
  ASSERT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
  // Sorted because the three pieces travel behind the writer and may arrive in any order.
  auto writes = byOffset(owner.take("Write"));
  ASSERT_EQ(writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].offset, int64_t{i} << 20);
    EXPECT_EQ(writes[i].length, 1 << 20);
  }
}

TEST_F(RemoteFSTest, FsyncAsksTheOwnerOnceTheQueuedWritesAreDone) {
  owner.addFile("/f", 0, 0644);
  std::string dir = mount();
  Fd fd(::open((dir + "/f").c_str(), O_WRONLY));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  uint64_t handle;
  {
    std::lock_guard<std::mutex> l(owner.mu);
    handle = owner.lastHandle;
  }
  std::vector<char> buf(3 << 20, 'w');
  ASSERT_EQ(::pwrite(fd.get(), buf.data(), buf.size(), 0), 3 << 20);
  ASSERT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
  ASSERT_EQ(::fdatasync(fd.get()), 0) << std::strerror(errno);
  auto syncs = owner.take("Fsync");
  ASSERT_EQ(syncs.size(), 2u);
  for (const Call& c : syncs) {
    EXPECT_EQ(c.handle, handle);
    // The owner's write counter holds 3 only if all three 1 MiB pieces arrived before the Fsync
    // call did.
    EXPECT_EQ(c.length, 3) << "the owner was asked before the writes reached it";
  }
  // fsync sends datasync false and fdatasync sends true, in that order.
  EXPECT_FALSE(syncs[0].write);
  EXPECT_TRUE(syncs[1].write);
}

TEST_F(RemoteFSTest, TheOwnersFsyncAnswerReachesTheWriter) {
  owner.addFile("/f", 0, 0644);
  std::string dir = mount();
  const std::pair<grpc::Status, int> cases[] = {
      {grpc::Status::OK, 0},
      {grpc::Status(StatusCode::INTERNAL, "fsync f: Input/output error"), EIO},
      {grpc::Status(StatusCode::INVALID_ARGUMENT, "fsync f: Invalid argument"), EINVAL},
      {grpc::Status(StatusCode::PERMISSION_DENIED, "no access"), EACCES},
      {grpc::Status(StatusCode::UNAVAILABLE, "connection lost"), EIO},
      {grpc::Status::OK, 0},  // a failure is not kept for the next fsync
  };
  Fd fd(::open((dir + "/f").c_str(), O_WRONLY));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  // Each round writes a byte and then expects fsync to return the owner's answer as errno. The
  // final count equal to the number of cases shows every fsync reached the owner, including the
  // ones after failures.
  for (const auto& [answer, err] : cases) {
    owner.fsyncAnswer = answer;
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
    // Reset so that a stale errno cannot pass the check on rounds that expect 0.
    errno = 0;
    EXPECT_EQ(::fsync(fd.get()), err == 0 ? 0 : -1) << answer.error_message();
    EXPECT_EQ(errno, err) << answer.error_message();
  }
  EXPECT_EQ(owner.take("Fsync").size(), std::size(cases));
}

TEST_F(RemoteFSTest, AnOwnerWithoutFsyncIsAskedOnceAndSyncsAsBefore) {
  owner.addFile("/f", 0, 0644);
  // What an owner built before the call answers.
  owner.fsyncAnswer = grpc::Status(StatusCode::UNIMPLEMENTED, "method Fsync not implemented");
  std::string dir = mount();
  Fd fd(::open((dir + "/f").c_str(), O_WRONLY));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  // After the first UNIMPLEMENTED answer, later fsyncs still return 0 without asking the owner,
  // while each round's write still reaches it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::pwrite(fd.get(), "abc", 3, 0), 3);
    EXPECT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
  }
  EXPECT_EQ(owner.take("Fsync").size(), 1u);
  EXPECT_EQ(owner.take("Write").size(), 3u);
  // The answer belongs to that connection's owner: a new mount asks again.
  owner.clear();
  // The UNIMPLEMENTED answer is remembered per RemoteFS, so a fresh one sends Fsync again.
  auto again = NewRemoteFS(channel, "s1");
  EXPECT_EQ(again->Fsync("/f", false, 1), 0);
  EXPECT_EQ(owner.take("Fsync").size(), 1u);
}

TEST_F(RemoteFSTest, TruncateWithoutAHandleOpensTruncatesAndCloses) {
  owner.addFile("/f", 100, 0644);
  std::string dir = mount();
  owner.clear();
  ASSERT_EQ(::truncate((dir + "/f").c_str(), 10), 0) << std::strerror(errno);
  std::vector<std::string> seq;
  // Stat calls are filtered out because the kernel decides how many attribute lookups surround a
  // truncate.
  for (const std::string& m : owner.methods())
    if (m != "Stat") seq.push_back(m);
  EXPECT_EQ(seq, (std::vector<std::string>{"Open", "Truncate", "Close"}));
  auto opens = owner.take("Open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].write);
  auto truncs = owner.take("Truncate");
  ASSERT_EQ(truncs.size(), 1u);
  EXPECT_EQ(truncs[0].length, 10);
  // The Close must carry the same handle that the Truncate used.
  EXPECT_EQ(owner.take("Close")[0].handle, truncs[0].handle);

  // A refused truncation still closes, and its error comes back.
  owner.clear();
  // PERMISSION_DENIED must surface as EACCES, and the handle opened for the truncation must still
  // be closed.
  owner.truncateAnswer = grpc::Status(StatusCode::PERMISSION_DENIED, "read-only access");
  EXPECT_EQ(::truncate((dir + "/f").c_str(), 5), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(owner.take("Close").size(), 1u);
}

TEST_F(RemoteFSTest, AnOwnerOutOfHandlesIsTooManyOpenFiles) {
  owner.addFile("/f", 100, 0644);
  std::string dir = mount();
  // RESOURCE_EXHAUSTED with this message is not one of the try-again-later answers, so the open
  // fails at once with EMFILE. Reopening after OK shows the refusal is not kept.
  owner.openAnswer = grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many open handles (at most 1024 per device)");
  EXPECT_EQ(::open((dir + "/f").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EMFILE);

  owner.openAnswer = grpc::Status::OK;
  int fd = ::open((dir + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(RemoteFSTest, StatfsShowsOneTiBWhenTheSizeIsUnknown) {
  std::string dir = mount();
  // With a total of 1 GiB in 4096-byte blocks, f_blocks is 262144, and f_bavail is the quarter
  // that is free, 65536 blocks.
  owner.total = 1ull << 30;
  struct statvfs vs;
  ASSERT_EQ(::statvfs(dir.c_str(), &vs), 0);
  EXPECT_EQ(vs.f_bsize, 4096u);
  EXPECT_EQ(vs.f_blocks, (1u << 30) / 4096);
  EXPECT_EQ(vs.f_bavail, (1u << 28) / 4096);
  EXPECT_EQ(vs.f_files, 1u << 20);
  EXPECT_EQ(vs.f_namemax, 255u);
  // When the owner answers 0 or cannot be reached at all, statfs still succeeds and reports 1<<28
  // blocks of 4096 bytes, that is 1 TiB, all of it free.
  for (bool ownerGone : {false, true}) {
    SCOPED_TRACE(ownerGone ? "owner gone" : "owner answers 0");
    owner.total = 0;
    if (ownerGone) stopOwner();
    ASSERT_EQ(::statvfs(dir.c_str(), &vs), 0);
    EXPECT_EQ(vs.f_bsize, 4096u);
    EXPECT_EQ(vs.f_blocks, 1u << 28);
    EXPECT_EQ(vs.f_bfree, 1u << 28);
    EXPECT_EQ(vs.f_bavail, 1u << 28);
  }
}

TEST_F(RemoteFSTest, AMountThatEndsWithinTwoSecondsIsReported) {
  const std::string dir = home.path() + "/kelpa/Z";
  // Waits for the mount to appear and detaches it right away, so the mount ends just after it
  // starts. join comes after Start so that the thread has finished before the checks.
  std::thread outside([&] {
    if (platform::fuse::testing::WaitMounted(dir)) ::umount2(dir.c_str(), MNT_DETACH);
  });
  mounter = New(rfs);
  Status st = mounter->Start("Z:", {});
  outside.join();
  EXPECT_EQ(st.message(), "mount exited immediately");
  EXPECT_FALSE(mounter->Stop());
}

// A second mount on the folder already in use must fail without leaving anything running: Stop
// reports false and Wait returns at once.
TEST_F(RemoteFSTest, AMountPointInUseFailsTheStart) {
  std::string dir = mount();
  auto second = New(NewRemoteFS(channel, "s1"));
  Status st = second->Start("Z:", {});
  EXPECT_EQ(st.message(), "mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
  EXPECT_FALSE(second->Stop());
  EXPECT_TRUE(second->Wait(std::chrono::seconds(30)));
  auto bad = New(NewRemoteFS(channel, "s1"));
  EXPECT_EQ(bad->Start("not a drive", {}).message(),
            "mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
  // A mounter whose Start has been called once refuses a second Start, even when the first one
  // failed.
  EXPECT_EQ(bad->Start("Y:", {}).message(), "mount: already started");
  // Only the first test mount remains below the home.
  EXPECT_EQ(platform::fuse::testing::TempHome::mountsBelow(home.path()).size(), 1u);
}

// The decision rests on the message as well as the code. RESOURCE_EXHAUSTED is retried only for
// the "try again later" answers and not for handle or message-size limits, and INTERNAL is retried
// only for the busy access check.
TEST(RemoteFSBusy, WhatIsAskedAgainLater) {
  const std::pair<grpc::Status, bool> cases[] = {
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many calls at once; try again later"), true},
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many replies on their way; try again later"), true},
      {grpc::Status(StatusCode::INTERNAL, "access cannot be checked now: too many checks; try again later"), true},
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many open handles (at most 1024 per device)"), false},
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many open handles on this computer (at most 4096)"), false},
      {grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (70000000 vs. 67108864)"), false},
      {grpc::Status(StatusCode::INTERNAL, "access cannot be checked now: central server unreachable"), false},
      {grpc::Status(StatusCode::UNAVAILABLE, "connection closed"), false},
  };
  for (const auto& [st, again] : cases) EXPECT_EQ(TryAgainLater(st), again) << st.error_message();
}

// Whichever way the owner says "try again later", the program hears
// nothing of it: calls are asked again, and a write answered before is
// carried out behind the writer all the same.
TEST_F(RemoteFSTest, AnOwnerBusyForAMomentIsAskedAgainAndNothingIsLost) {
  const grpc::Status answers[] = {
      grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many calls at once; try again later"),
      grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many replies on their way; try again later"),
      grpc::Status(StatusCode::INTERNAL, "access cannot be checked now: too many checks; try again later"),
  };
  owner.addFile("/f", 0, 0644);
  std::string dir = mount();
  for (const grpc::Status& answer : answers) {
    SCOPED_TRACE(answer.error_message());
    Fd fd(::open((dir + "/f").c_str(), O_WRONLY));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    std::string piece(4096, 'x');
    // This first write runs before any busy answers are set, so the Open and the first piece get
    // through untouched.
    ASSERT_EQ(::pwrite(fd.get(), piece.data(), piece.size(), 0), 4096) << std::strerror(errno);
    owner.clear();
    {
      std::lock_guard<std::mutex> l(owner.mu);
      owner.busyAnswer = answer;
      owner.busyLeft = 3;
      owner.busyAnswered = 0;
    }
    // Answered at once, carried out behind the writer against a busy owner.
    ASSERT_EQ(::pwrite(fd.get(), piece.data(), piece.size(), 4096), 4096) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd.get()), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd.release()), 0) << std::strerror(errno);
    auto writes = owner.take("Write");
    // Busy answers are not recorded, so exactly one Write means the piece was retried until it got
    // through and was sent no more than that.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 4096);
    EXPECT_EQ(writes[0].length, 4096);
    EXPECT_EQ(owner.busyAnswered, 3);

    // A call the program waits for itself.
    {
      std::lock_guard<std::mutex> l(owner.mu);
      owner.busyLeft = 3;
    }
    struct stat st;
    // Calls RemoteFS directly, bypassing the mount, so the retries happen in the test's own
    // thread. busyLeft reaching 0 shows all three busy answers were used up by Stat retries.
    EXPECT_EQ(rfs->Getattr("/f", &st, kNoHandle), 0);
    EXPECT_EQ(owner.busyLeft, 0);
  }
}

// An owner busy beyond the call's deadline: the call has timed out (EIO),
// it has not run out of files (EMFILE).
TEST_F(RemoteFSTest, AnOwnerBusyPastTheDeadlineTimesTheCallOut) {
  auto quick = std::make_shared<RemoteFS>(std::shared_ptr<grpc::ChannelInterface>(channel), "s1",
                                          std::chrono::milliseconds(300));
  owner.addFile("/f", 0, 0644);
  owner.busyAnswer = grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "too many calls at once; try again later");
  // Effectively never stops answering busy, so only the 300 ms deadline can end the retries.
  // busyAnswered above 1 shows the call did retry before giving up.
  owner.busyLeft = 1 << 30;
  struct stat st;
  EXPECT_EQ(quick->Getattr("/f", &st, kNoHandle), -EIO);
  EXPECT_GT(owner.busyAnswered, 1);
}

// The owner's agent goes away under an open file: the next calls wait for
// the mount's next connection, the file is opened again there by its name,
// and what was written reaches the new owner. A file that cannot be opened
// again fails alone.
// Off for now: run beside the other RemoteFS tests it sometimes hangs past
// its time limit (not yet known whether in the test or the mount); the
// real-agent ReconnectE2ETest covers the same path meanwhile.
TEST_F(RemoteFSTest, DISABLED_AMountWhoseConnectionEndsGoesOnOverTheNextOne) {
  ScriptedOwner next;
  Served second(&next);
  for (ScriptedOwner* o : {&owner, &next}) o->addFile("/f", 3 << 20, 0644);
  owner.addFile("/only-before", 100, 0644);
  std::atomic<int> lost{0};
  // Runs when the connection is found lost and points the same RemoteFS at the second server. lost
  // counts how many times this happens.
  rfs->OnLost([&](uint64_t) {
    lost++;
    rfs->Attach(second.channel);
  });
  std::string dir = mount();
  Fd f(::open((dir + "/f").c_str(), O_RDWR));
  ASSERT_GE(f.get(), 0) << std::strerror(errno);
  Fd gone(::open((dir + "/only-before").c_str(), O_RDONLY));
  ASSERT_GE(gone.get(), 0) << std::strerror(errno);
  std::string piece(4096, 'y');
  ASSERT_EQ(::pwrite(f.get(), piece.data(), piece.size(), 0), 4096);

  // Ends the first connection while both files are still open.
  stopOwner();
  ASSERT_EQ(::pwrite(f.get(), piece.data(), piece.size(), 8192), 4096) << std::strerror(errno);
  EXPECT_EQ(::fsync(f.get()), 0) << std::strerror(errno);
  char buf[100];
  ASSERT_EQ(::pread(f.get(), buf, sizeof buf, 1 << 20), 100) << std::strerror(errno);
  EXPECT_EQ(buf[0], byteAt(1 << 20));
  // The second owner has no "/only-before", so reopening it there fails and only this descriptor
  // reads EIO.
  EXPECT_EQ(::pread(gone.get(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::close(f.release()), 0) << std::strerror(errno);

  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(rfs->Reconnecting());
  auto opens = next.take("Open");
  ASSERT_GE(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, "/f");
  EXPECT_TRUE(opens[0].write);
  auto writes = next.take("Write");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 8192);
  // The write must use the handle the second owner gave when the file was opened again by its
  // name.
  EXPECT_EQ(writes[0].handle, next.lastHandle);
}

// An owner whose listing is raw bytes the test sets.
class LyingOwner : public v1::FileSystem::WithRawCallbackMethod_Readdir<ScriptedOwner> {
 public:
  grpc::ServerUnaryReactor* Readdir(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                    grpc::ByteBuffer* resp) override {
    grpc::Slice slice(listing);
    *resp = grpc::ByteBuffer(&slice, 1);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  std::string listing;
};

// One listing entry in the wire form: FileInfo {name} as field 1.
std::string entry(const std::string& name) {
  // A whole ReaddirResponse holding one entry. Concatenating such strings yields one response with
  // many entries, because repeated protobuf fields merge.
  v1::ReaddirResponse one;
  one.add_entries()->set_name(name);
  return one.SerializeAsString();
}

// The highest resident size since the last reset, in bytes.
size_t peakResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class LyingOwnerTest : public RemoteFSTest {
 protected:
  // Makes SetUp serve the lying owner instead of the scripted one.
  grpc::Service* service() override { return &lying; }

  // The names readdir gives for the mount's root, or the error number.
  std::variant<std::set<std::string>, int> list(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    std::set<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    int err = errno;
    ::closedir(d);
    if (err != 0) return err;
    return names;
  }

  LyingOwner lying;
};

TEST_F(LyingOwnerTest, ListingsBeyondTheirBoundsAreRefusedAndCostLittle) {
  std::string dir = mount();
  struct Case {
    const char* what;
    std::string listing;
  };
  std::string big;
  // Each entry is about 212 bytes, for roughly 36 MB in all. That is under the 64 MiB gRPC limit,
  // so it reaches RemoteFS, but it is more than a listing may be.
  for (int i = 0; i < 170000; ++i) big += entry(std::string(200, 'b') + std::to_string(i));
  const Case cases[] = {
      {"twelve million empty names", std::string(24000000, '\0')},
      {"three million short names", [] {
         std::string s;
         // Each entry is 5 bytes, so the listing is 15,000,000 bytes.
         for (int i = 0; i < 3000000; ++i) s += entry(std::string(1, 'a' + i % 26));
         return s;
       }()},
      {"a reply larger than a listing may be", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lying.listing = c.listing;
    // Twelve million entries with empty names: 0x0a 0x00 each.
    if (c.listing[0] == '\0')
      for (size_t i = 0; i < lying.listing.size(); i += 2) lying.listing[i] = 0x0a;
    // Writing "5" to clear_refs resets the kernel's peak resident size, so the growth is measured
    // from here.
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "cannot reset the peak resident size";
    const size_t before = peakResident();
    auto got = list(dir);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), EOVERFLOW);
    // Refusing a listing must grow the peak resident size by less than 256 MiB, whatever the
    // listing claims to hold.
    EXPECT_LT(peakResident() - before, size_t{256} << 20);
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << "the mount stopped answering";
  }
}

TEST_F(LyingOwnerTest, NamesNoFileCanHaveAreLeftOut) {
  std::string dir = mount();
  // The empty name, the dot names, a name with a slash, one with a NUL and one of 256 bytes must
  // all be dropped. A name of 255 bytes is kept.
  lying.listing = entry("") + entry(".") + entry("..") + entry("a/b") + entry(std::string("x\0y", 3)) +
                  entry(std::string(256, 'n')) + entry("ok1") + entry(std::string(255, 'k'));
  // An entry larger than a file's could be: its name, then a field of
  // 8000 bytes no owner sends (number 15, length 8000 = 0xc0 0x3e).
  std::string info = v1::FileInfo().SerializeAsString() + "\x0a\x03ok2\x7a\xc0\x3e" + std::string(8000, 'u');
  lying.listing += "\x0a\xc8\x3e" + info;  // 8008 bytes
  ASSERT_EQ(info.size(), 8008u);
  auto got = list(dir);
  ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(got)) << std::strerror(std::get<int>(got));
  // The "." and ".." come from the mount itself, not from the owner's entries. The oversized "ok2"
  // entry is dropped, while the listing as a whole still succeeds.
  EXPECT_EQ(std::get<std::set<std::string>>(got), (std::set<std::string>{".", "..", "ok1", std::string(255, 'k')}));
}

}  // namespace
}  // namespace kelpa::mount
