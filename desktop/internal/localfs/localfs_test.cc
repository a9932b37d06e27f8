/*
 * Runs the owner's file service end to end over real gRPC and checks what a friend's calls may see
 * and change. Each test gets a fresh temporary folder with a served share and a bait folder beside
 * it, a Server on a loopback port whose permission function reads a token table, and a stub
 * through which every helper calls with its token as request metadata. newStub and
 * asAnotherConnection give a separate plain connection; bridged, over and end mimic a bridged
 * socket-pair connection whose end is reported to ConnectionEnded. One test drives CallGate
 * directly, without a server.
 */
#include "desktop/internal/localfs/localfs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include "shared/pb/fs_errno.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::localfs {
namespace {

namespace fs = std::filesystem;
using grpc::StatusCode;

// The stream is a temporary, so the data is flushed and the file closed when this statement ends;
// a missing parent folder leaves no file, with no error reported.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real server on loopback; the permission function stands in for the
// access-ticket cache: a token grants permissions on named shares.
class LocalFsTest : public ::testing::Test {
 protected:
  // Layout every test starts from: tmp/share, served as "s1", holds b ("bee"), x ("ex") and
  // sub/file ("inner"); tmp/outside/secret sits beside the share so that any path that escapes it
  // has something to read or change.
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/localfs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    root = tmp / "share";
    outside = tmp / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    writeFile(root / "b", "bee");
    writeFile(root / "x", "ex");
    writeFile(root / "sub" / "file", "inner");
    writeFile(outside / "secret", "do not leak");

    // "rw" reads and writes s1 and only reads "slash"; "ro" only reads s1; "other" names a share
    // the server does not serve, so it grants nothing here.
    tokens["rw"] = {{"s1", acl::PermRW}, {"slash", acl::PermRO}};
    tokens["ro"] = {{"s1", acl::PermRO}};
    tokens["other"] = {{"not-served", acl::PermRW}};
    // Two shares: s1 on the test folder, and "slash" on the filesystem root, which the root-folder
    // test reads through.
    server = NewServer({{"s1", "s1", root.string()}, {"slash", "slash", "/"}},
                       [this](grpc::ServerContext* ctx, const std::string& id) {
                         // No token header means no access; an unknown token, or one that does not
                         // name this share, also gives PermNone; at() is only reached once count()
                         // has found the share.
                         auto md = ctx->client_metadata();
                         auto it = md.find("x-access-token");
                         if (it == md.end()) return acl::PermNone;
                         auto t = tokens.find(std::string(it->second.data(), it->second.size()));
                         if (t == tokens.end() || !t->second.count(id)) return acl::PermNone;
                         return t->second.at(id);
                       });
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port; BuildAndStart writes the chosen one into port,
    // which is why it is checked for 0 once the server runs.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Raised above gRPC's default of 4 MiB so the 10 MiB readdir path and the 1 MiB-and-one-byte
    // write reach the service and are refused by its own checks.
    b.SetMaxReceiveMessageSize(64 << 20);
    v1::RegisterFileSystemServer(b, server.get());
    rpc = b.BuildAndStart();
    ASSERT_NE(port, 0);
    stub = newStub();
  }

  // A stub on a connection of its own: another caller.
  std::unique_ptr<v1::FileSystem::Stub> newStub() {
    // The same 64 MiB limits on the client side, so an 8 MiB Read reply and the oversized requests
    // are not stopped by gRPC first.
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    // Without this, channels with the same arguments share one connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return v1::FileSystem::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  // Runs f with every helper speaking over a new connection.
  template <typename F>
  void asAnotherConnection(F f) {
    // The fixture's stub is kept aside while f runs on a new connection and put back afterwards;
    // an ASSERT failing inside f only returns from f, so the stub is still restored.
    auto mine = std::exchange(stub, newStub());
    f();
    stub = std::move(mine);
  }

  // A connection as the bridge makes one: gRPC over a socket pair, its
  // calls named by a record of the peer text they carry. end() drops the
  // record, then tells the server, in the bridge's order.
  struct Bridged {
    std::unique_ptr<tlsutil::PeerRecord> record;
    std::unique_ptr<v1::FileSystem::Stub> stub;
    uint64_t id = 0;
  };
  // The default device key is 32 'k' bytes; a test passing another key gets a connection counted
  // as a different device.
  Bridged bridged(const std::string& device_key = std::string(32, 'k')) {
    int sv[2];
    // gRPC hangs on a blocking descriptor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    Bridged b;
    // The id is copied out now because end() destroys the record before it tells the server.
    b.record = std::make_unique<tlsutil::PeerRecord>("fd:" + std::to_string(sv[0]), device_key);
    b.id = b.record->id();
    // One end of the pair is served by the running server, the other becomes the stub's channel,
    // so calls reach the service without a TCP socket.
    grpc::AddInsecureChannelFromFd(rpc.get(), sv[0]);
    b.stub = v1::FileSystem::NewStub(grpc::CreateInsecureChannelFromFd("bridged", sv[1]));
    return b;
  }
  // After end() the stub is null; the hidden-files test checks that to end only those connections
  // its case did not end already.
  void end(Bridged& b) {
    b.stub.reset();
    b.record.reset();
    server->ConnectionEnded(b.id);
  }
  // Runs f with every helper speaking over b.
  template <typename F>
  void over(Bridged& b, F f) {
    // Swapping twice leaves both stubs where they were; while f runs, b.stub holds the fixture's
    // own stub.
    std::swap(stub, b.stub);
    f();
    std::swap(stub, b.stub);
  }

  // Always in share s1 with the "rw" token; the hidden-files tests call it through over() so the
  // rename comes from a bridged connection.
  grpc::Status rename(const std::string& from, const std::string& to) {
    v1::RenameRequest req;
    req.set_share_id("s1");
    req.set_old_path(from);
    req.set_new_path(to);
    v1::RenameResponse resp;
    return call(&v1::FileSystem::Stub::Rename, req, &resp);
  }

  // The RPC server stops before the service is destroyed, so no call is still running in it.
  void TearDown() override {
    rpc->Shutdown();
    server.reset();
    // Gives the owner full rights on the share folder again so remove_all can enter it; without an
    // error_code argument fs::permissions throws if the folder is missing, so a test that deletes
    // root has to make it again.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(tmp);
  }

  // m is a pointer to a generated stub method, so one helper serves every call type; each call
  // gets a ClientContext of its own, as gRPC needs one per call. An empty token sends no header,
  // which the permission function answers with PermNone.
  template <typename Req, typename Resp>
  grpc::Status call(grpc::Status (v1::FileSystem::Stub::*m)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp, const std::string& token = "rw") {
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("x-access-token", token);
    return (stub.get()->*m)(&ctx, req, resp);
  }

  // Defaults to share s1 and the "rw" token; the root-folder test passes "slash".
  grpc::Status stat(const std::string& path, v1::StatResponse* resp, const std::string& token = "rw",
                    const std::string& share = "s1") {
    v1::StatRequest req;
    req.set_share_id(share);
    req.set_path(path);
    return call(&v1::FileSystem::Stub::Stat, req, resp, token);
  }

  // Returns 0 when the open is refused, since the response then keeps its default; tests rely on 0
  // never being a handle because numbering starts at 1.
  uint64_t open(const std::string& path, bool write, bool append = false, grpc::Status* st = nullptr) {
    v1::OpenRequest req;
    req.set_share_id("s1");
    req.set_path(path);
    req.set_write(write);
    req.set_append(append);
    v1::OpenResponse resp;
    grpc::Status s = call(&v1::FileSystem::Stub::Open, req, &resp);
    if (st) *st = s;
    return resp.handle();
  }

  // length is int32 so tests can send 0 and negative lengths; how the service treats them is
  // checked in ReadLengths.
  grpc::Status read(uint64_t h, int64_t off, int32_t len, v1::ReadResponse* resp) {
    v1::ReadRequest req;
    req.set_handle(h);
    req.set_offset(off);
    req.set_length(len);
    return call(&v1::FileSystem::Stub::Read, req, resp);
  }

  grpc::Status write(uint64_t h, int64_t off, const std::string& data) {
    v1::WriteRequest req;
    req.set_handle(h);
    req.set_offset(off);
    req.set_data(data);
    v1::WriteResponse resp;
    return call(&v1::FileSystem::Stub::Write, req, &resp);
  }

  grpc::Status truncate(uint64_t h, int64_t size) {
    v1::TruncateRequest req;
    req.set_handle(h);
    req.set_size(size);
    v1::TruncateResponse resp;
    return call(&v1::FileSystem::Stub::Truncate, req, &resp);
  }

  grpc::Status close(uint64_t h) {
    v1::CloseRequest req;
    req.set_handle(h);
    v1::CloseResponse resp;
    return call(&v1::FileSystem::Stub::Close, req, &resp);
  }

  grpc::Status fsync(uint64_t h, bool datasync, const std::string& token = "rw") {
    v1::FsyncRequest req;
    req.set_handle(h);
    req.set_datasync(datasync);
    v1::FsyncResponse resp;
    return call(&v1::FileSystem::Stub::Fsync, req, &resp, token);
  }

  // Builds any request type that carries share_id and path, always for s1.
  template <typename Req>
  Req pathReq(const std::string& path) {
    Req r;
    r.set_share_id("s1");
    r.set_path(path);
    return r;
  }

  // The caller's account is what the call says in "x-account".
  void accountsFromCalls() {
    // A call without the header gives "", which the service takes as an account it does not know.
    server->SetAccountOf([](grpc::ServerContext* ctx) {
      auto it = ctx->client_metadata().find("x-account");
      return it == ctx->client_metadata().end() ? std::string() : std::string(it->second.data(), it->second.size());
    });
  }
  // Opens b read-only with the "rw" token, on the fixture's current stub, with the account sent as
  // metadata.
  uint64_t openAs(const std::string& account, grpc::Status* st) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-access-token", "rw");
    ctx.AddMetadata("x-account", account);
    v1::OpenResponse resp;
    *st = stub->Open(&ctx, pathReq<v1::OpenRequest>("b"), &resp);
    return resp.handle();
  }

  // Filled by BuildAndStart with the port the system chose.
  int port = 0;
  fs::path tmp, root, outside;
  std::map<std::string, std::map<std::string, acl::Perm>> tokens;
  std::unique_ptr<Server> server;
  std::unique_ptr<grpc::Server> rpc;
  std::unique_ptr<v1::FileSystem::Stub> stub;
};

// Paths are cleaned before use and ".." at the share's top stays there: "a/../../b" drops "a", the
// second ".." stops at the top, leaving "b"; "../outside/secret" becomes "outside/secret", which
// is not in the share, hence NOT_FOUND rather than a refusal.
TEST_F(LocalFsTest, PathsStayInsideTheShare) {
  struct Case {
    std::string path;
    std::string name;  // expected FileInfo name; empty: expect NotFound
  };
  const Case cases[] = {
      {"", "share"},
      {"/", "share"},
      {"///", "share"},
      {".", "share"},
      {"..", "share"},
      {"./.././../.", "share"},
      {"a/../../b", "b"},
      {"sub//./file", "file"},
      {"../outside/secret", ""},
      {"../../../../etc/passwd", ""},
      // A backslash is a character of a name: never a way out, never
      // another file's name.
      {"\\", ""},
      {"\\..\\x", ""},
      {"..\\outside\\secret", ""},
      {"sub\\..\\sub\\file", ""},
      {"sub\\file", "sub\\file"},
      {"../sub\\file", "sub\\file"},
      {"../..\\..\\sub\\file", ""},
  };
  // A real file whose name holds a backslash, so "sub\\file" and "../sub\\file" (cleaned to
  // "sub\\file") find this file and not sub/file; "../..\\..\\sub\\file" cleans to one name that
  // does not exist.
  writeFile(root / "sub\\file", "a name of its own");
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    v1::StatResponse resp;
    grpc::Status st = stat(c.path, &resp);
    if (c.name.empty()) {
      // Escaping paths are expected to look like missing files inside the share, never to reach
      // tmp/outside.
      EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND) << st.error_message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.info().name(), c.name);
    }
  }
}

TEST_F(LocalFsTest, FolderAtTheFilesystemRootServesPathsBelowIt) {
  v1::StatResponse resp;
  // The absolute path of sub/file without its leading slash is a path below "/"; "rw" only reads
  // "slash", which is enough for Stat. Size 5 is "inner".
  grpc::Status st = stat((root / "sub" / "file").string().substr(1), &resp, "rw", "slash");
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.info().name(), "file");
  EXPECT_EQ(resp.info().size(), 5);
}

TEST_F(LocalFsTest, LinksLeadingOutOfTheShareAreRefused) {
  // dir_out (relative) and file_out (absolute) point outside; rel_in stays inside; dangling_out
  // points at an outside file that does not exist yet, so only creating through it could make one.
  fs::create_directory_symlink("../outside", root / "dir_out");
  fs::create_symlink(outside / "secret", root / "file_out");
  fs::create_symlink("sub/file", root / "rel_in");
  fs::create_symlink("../outside/new", root / "dangling_out");

  // A link out is refused with PERMISSION_DENIED and this exact text, unlike a plain escaping
  // path, which is NOT_FOUND.
  auto refused = [](const grpc::Status& st) {
    return st.error_code() == StatusCode::PERMISSION_DENIED && st.error_message() == "path escapes share root";
  };
  v1::StatResponse sr;
  EXPECT_TRUE(refused(stat("dir_out/secret", &sr)));
  EXPECT_TRUE(refused(stat("file_out", &sr)));
  grpc::Status st;
  open("file_out", false, false, &st);
  EXPECT_TRUE(refused(st));
  open("file_out", true, false, &st);
  EXPECT_TRUE(refused(st));

  v1::OpenResponse created;
  auto createReq = pathReq<v1::CreateRequest>("dir_out/new");
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Create, createReq, &created)));
  createReq.set_path("dangling_out");
  // Creating through the dangling link would make outside/new; the next line checks nothing
  // appeared there.
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Create, createReq, &created)));
  EXPECT_FALSE(fs::exists(outside / "new"));

  v1::StatResponse made;
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Mkdir, pathReq<v1::MkdirRequest>("dir_out/d"), &made)));
  v1::RenameRequest mv;
  mv.set_share_id("s1");
  mv.set_old_path("x");
  mv.set_new_path("dir_out/stolen");
  v1::RenameResponse mvResp;
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Rename, mv, &mvResp)));
  v1::UnlinkResponse rm;
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>("dir_out/secret"), &rm)));
  EXPECT_TRUE(refused(call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("dir_out/secret"), &rm)));
  // After every refused write-type call the bait file and folder are as they were.
  EXPECT_EQ(readFile(outside / "secret"), "do not leak");
  EXPECT_FALSE(fs::exists(outside / "stolen"));

  // A link that stays inside works; the listing shows it and leaves out
  // the links that lead away.
  uint64_t h = open("rel_in", false);
  ASSERT_NE(h, 0u);
  v1::ReadResponse data;
  ASSERT_TRUE(read(h, 0, 100, &data).ok());
  EXPECT_EQ(data.data(), "inner");
  v1::ReaddirResponse dir;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>(""), &dir).ok());
  std::vector<std::string> names;
  for (const auto& e : dir.entries()) names.push_back(e.name());
  // Entries come sorted, and the three links that point outside are missing from the list while
  // rel_in is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "rel_in", "sub", "x"}));
}

// Found by the share fuzz target: "x\0y" reached the kernel as "x", so a
// Create truncated the owner's x.
TEST_F(LocalFsTest, PathsWithANulByteAreRefusedAndTouchNothing) {
  // Built with an explicit length so the NUL byte stays in the string; a plain literal would end
  // at it.
  const std::string nul("x\0y", 3);
  // The refusal is INTERNAL with the system's text for EINVAL, as for a failing system call.
  auto invalid = [](const grpc::Status& st) {
    return st.error_code() == StatusCode::INTERNAL &&
           st.error_message().find("Invalid argument") != std::string::npos;
  };
  v1::StatResponse sr;
  EXPECT_TRUE(invalid(stat(nul, &sr))) << sr.DebugString();
  EXPECT_TRUE(invalid(stat(std::string("sub\0", 4), &sr)));
  // Also where cleaning the path would drop the part that holds it.
  EXPECT_TRUE(invalid(stat(std::string("x\0/..", 5), &sr))) << sr.DebugString();
  grpc::Status st;
  open(nul, true, false, &st);
  EXPECT_TRUE(invalid(st)) << st.error_message();
  v1::OpenResponse created;
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>(nul), &created)));
  v1::StatResponse made;
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Mkdir, pathReq<v1::MkdirRequest>("sub/" + nul), &made)));
  v1::UnlinkResponse rm;
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>(nul), &rm)));
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>(std::string("sub\0", 4)), &rm)));
  v1::RenameRequest mv;
  mv.set_share_id("s1");
  mv.set_old_path(nul);
  mv.set_new_path("moved");
  v1::RenameResponse mvResp;
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Rename, mv, &mvResp)));
  mv.set_old_path("b");
  mv.set_new_path(nul);
  EXPECT_TRUE(invalid(call(&v1::FileSystem::Stub::Rename, mv, &mvResp)));

  // Every refused call left the owner's files, folder and names exactly as they were.
  EXPECT_EQ(readFile(root / "x"), "ex");
  EXPECT_EQ(readFile(root / "b"), "bee");
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  EXPECT_EQ(readFile(root / "sub" / "file"), "inner");
  EXPECT_FALSE(fs::exists(root / "moved"));
  EXPECT_FALSE(fs::exists(root / "sub" / "x"));
}

TEST_F(LocalFsTest, PermissionChecks) {
  struct Case {
    std::string token, share;
    bool write;
    StatusCode code;
    std::string message;
  };
  // The share is looked up first: even "rw" gets NOT_FOUND for a share that is not served. With no
  // token, a read is "no access" while a write is "read-only access".
  const Case cases[] = {
      {"rw", "nope", false, StatusCode::NOT_FOUND, "unknown share"},
      {"", "s1", false, StatusCode::PERMISSION_DENIED, "no access"},
      {"other", "s1", false, StatusCode::PERMISSION_DENIED, "no access"},
      {"ro", "s1", true, StatusCode::PERMISSION_DENIED, "read-only access"},
      {"", "s1", true, StatusCode::PERMISSION_DENIED, "read-only access"},
      {"ro", "s1", false, StatusCode::OK, ""},
      {"rw", "s1", true, StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("token " + c.token + " share " + c.share + (c.write ? " write" : " read"));
    v1::OpenRequest req;
    req.set_share_id(c.share);
    req.set_path("b");
    req.set_write(c.write);
    v1::OpenResponse resp;
    grpc::Status st = call(&v1::FileSystem::Stub::Open, req, &resp, c.token);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  v1::StatfsRequest sf;
  sf.set_share_id("s1");
  v1::StatfsResponse sfr;
  // Statfs needs read access like any other call.
  EXPECT_EQ(call(&v1::FileSystem::Stub::Statfs, sf, &sfr, "").error_message(), "no access");
}

TEST_F(LocalFsTest, ListSharesGivesOnlyWhatTheTokenGrants) {
  struct Case {
    std::string token;
    std::vector<std::string> shares;  // "id:perm"
  };
  const Case cases[] = {
      {"", {}},
      {"bogus", {}},
      {"other", {}},
      {"ro", {"s1:ro"}},
      {"rw", {"s1:rw", "slash:ro"}},
  };
  // Each share comes with "ro" or "rw"; the list is sorted here because the reply's order is not
  // what is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE("token " + c.token);
    v1::ListSharesResponse resp;
    ASSERT_TRUE(call(&v1::FileSystem::Stub::ListShares, v1::ListSharesRequest(), &resp, c.token).ok());
    std::vector<std::string> got;
    for (const auto& s : resp.shares()) got.push_back(s.share_id() + ":" + s.perm());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.shares);
  }
}

TEST_F(LocalFsTest, ReadLengths) {
  // 10 MiB of data, so that no read below reaches the end and eof stays false for every case.
  writeFile(root / "big", std::string(10 << 20, 'z'));
  uint64_t h = open("big", false);
  struct Case {
    int32_t length;
    size_t got;
  };
  // A length of 0, a negative one or one above 8 MiB gets a 1 MiB reply; exactly 8 MiB is served
  // whole; 5 gets 5.
  const Case cases[] = {{0, 1 << 20}, {-1, 1 << 20}, {(8 << 20) + 1, 1 << 20}, {8 << 20, 8 << 20}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    v1::ReadResponse resp;
    ASSERT_TRUE(read(h, 0, c.length, &resp).ok());
    EXPECT_EQ(resp.data().size(), c.got);
    EXPECT_FALSE(resp.eof());
  }
}

TEST_F(LocalFsTest, ReadsNearTheEndOfTheFile) {
  uint64_t h = open("b", false);  // "bee"
  struct Case {
    int64_t offset;
    int32_t length;
    std::string data;
    bool eof;
  };
  // eof is set when fewer bytes come back than asked: offset 1, length 10 gives "ee" and eof,
  // while offset 0, length 3 gives all of "bee" with eof false; offset 3 and offset 100 give
  // nothing and eof.
  const Case cases[] = {
      {0, 3, "bee", false}, {3, 10, "", true}, {1, 10, "ee", true}, {100, 1, "", true}, {2, 1, "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    v1::ReadResponse resp;
    ASSERT_TRUE(read(h, c.offset, c.length, &resp).ok());
    EXPECT_EQ(resp.data(), c.data);
    EXPECT_EQ(resp.eof(), c.eof);
  }
}

TEST_F(LocalFsTest, HandleRules) {
  // Append without write opens for reading.
  uint64_t ro = open("b", false, true);
  ASSERT_NE(ro, 0u);
  v1::ReadResponse data;
  ASSERT_TRUE(read(ro, 0, 10, &data).ok());
  EXPECT_EQ(data.data(), "bee");
  for (const grpc::Status& st : {write(ro, 0, "zz"), truncate(ro, 0)}) {
    EXPECT_EQ(st.error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "handle is read-only");
  }
  EXPECT_EQ(readFile(root / "b"), "bee");

  // Negative offsets.
  uint64_t rw = open("x", true);
  // Negative offsets and sizes come back INTERNAL, as a system call's failure.
  EXPECT_EQ(read(rw, -1, 10, &data).error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(write(rw, -1, "q").error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(truncate(rw, -1).error_code(), StatusCode::INTERNAL);

  // Unknown numbers.
  EXPECT_EQ(read(999, 0, 1, &data).error_message(), "invalid handle");
  EXPECT_EQ(write(999, 0, "q").error_message(), "invalid handle");
  EXPECT_EQ(truncate(999, 0).error_code(), StatusCode::NOT_FOUND);
  EXPECT_TRUE(close(999).ok());
}

TEST_F(LocalFsTest, HandlesAreNumberedUpwardAndNeverReused) {
  // Numbers start at 1 on a new server and rise by one per successful Open or Create, over all
  // files.
  EXPECT_EQ(open("b", false), 1u);
  EXPECT_EQ(open("b", false), 2u);
  EXPECT_EQ(open("x", true), 3u);
  // Closing twice succeeds, and number 2 is not given out again: the next open gets 4.
  ASSERT_TRUE(close(2).ok());
  EXPECT_TRUE(close(2).ok());
  EXPECT_EQ(open("b", false), 4u);
  grpc::Status st;
  // A failed open uses up no number: the Create after it gets 5, right after 4.
  EXPECT_EQ(open("missing", false, false, &st), 0u);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  v1::OpenResponse created;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("new"), &created).ok());
  EXPECT_EQ(created.handle(), 5u);
}

TEST_F(LocalFsTest, CloseDuringReadsNeverReadsAnotherFile) {
  uint64_t h = open("b", false);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each reader either reads "bee" or is told the handle is invalid; any other outcome, a wrong
    // error or another file's bytes, counts as wrong.
    readers.emplace_back([&] {
      while (!stop) {
        v1::ReadResponse data;
        grpc::Status st = read(h, 0, 10, &data);
        if (st.ok() ? data.data() != "bee" : st.error_message() != "invalid handle") ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(close(h).ok());
  // New files may get the closed descriptor's number; no read may see them.
  for (int i = 0; i < 50; ++i) open("x", false);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(LocalFsTest, HandlesOfAShareThatLeftTheTable) {
  uint64_t h = open("x", true);
  // With the share gone from the table, every call on its handles, close too, is NOT_FOUND
  // "unknown share", so close does not take the handle away.
  server->SetShares({});
  v1::ReadResponse data;
  for (const grpc::Status& st : {read(h, 0, 1, &data), write(h, 0, "q"), truncate(h, 0), close(h)}) {
    EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "unknown share");
  }
  // The handle stayed open and works again once the share is back.
  server->SetShares({{"s1", "s1", root.string()}});
  ASSERT_TRUE(read(h, 0, 10, &data).ok());
  EXPECT_EQ(data.data(), "ex");
}

// What a friend does to the owner's files never does more than he asked:
// each row acts through the service and says what must hold on disk after.
TEST_F(LocalFsTest, OwnerSideFilesAreNotChangedBehindTheOwnersBack) {
  struct Row {
    const char* what;
    std::function<void()> prepare;
    // The outcome string is "ok" or the gRPC code's number and the message, e.g. "7 open b:
    // Permission denied" for PERMISSION_DENIED and "3 not a directory" for INVALID_ARGUMENT.
    std::function<std::string()> act;  // the call's outcome, "ok" or its code and text
    std::string outcome;
    std::function<void()> after;
  };
  auto outcome = [](const grpc::Status& st) {
    return st.ok() ? std::string("ok") : std::to_string(st.error_code()) + " " + st.error_message();
  };
  // Only the permission bits, so the comparison is not affected by other mode bits.
  auto mode = [&](const char* name) { return fs::status(root / name).permissions() & fs::perms::all; };
  Row rows[] = {
      {"a name that is not UTF-8 is left out and the rest is listed",
       [&] { writeFile(root / "sub" / "caf\xE9.txt", "latin-1"); },
       [&] {
         // The Latin-1 byte in the prepared name makes it invalid UTF-8; only "file" is expected
         // in the list, and the file itself must still be there untouched.
         v1::ReaddirResponse resp;
         grpc::Status st = call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>("sub"), &resp);
         std::string names;
         for (const auto& e : resp.entries()) names += e.name() + ";";
         return outcome(st) + " " + names;
       },
       "ok file;",
       [&] { EXPECT_EQ(readFile(root / "sub" / "caf\xE9.txt"), "latin-1"); }},
      {"opening a read-only file for writing keeps its mode",
       [&] { fs::permissions(root / "b", fs::perms(0444), fs::perm_options::replace); },
       [&] {
         grpc::Status st;
         uint64_t h = open("b", true, false, &st);
         if (st.ok()) (void)close(h);
         return outcome(st);
       },
       // Root may write anyway; the mode is what must not change.
       getuid() == 0 ? "ok" : "7 open b: Permission denied",
       [&] {
         EXPECT_EQ(mode("b"), fs::perms(0444));
         EXPECT_EQ(readFile(root / "b"), "bee");
       }},
      {"creating over a read-only file keeps its mode",
       [&] { fs::permissions(root / "x", fs::perms(0444), fs::perm_options::replace); },
       [&] {
         v1::OpenResponse created;
         grpc::Status st = call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("x"), &created);
         if (st.ok()) (void)close(created.handle());
         return outcome(st);
       },
       getuid() == 0 ? "ok" : "7 open x: Permission denied",
       [&] { EXPECT_EQ(mode("x"), fs::perms(0444)); }},
      {"rmdir of a file is refused and deletes nothing",
       [&] { writeFile(root / "sub" / "keep", "keep me"); },
       [&] {
         // Rmdir on a file is refused by the service with "not a directory" and the file is left.
         v1::UnlinkResponse rm;
         return outcome(call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("sub/keep"), &rm));
       },
       "3 not a directory",
       [&] { EXPECT_EQ(readFile(root / "sub" / "keep"), "keep me"); }},
  };
  // Rows run in order on the same folder, each preparing its own file first.
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.prepare();
    EXPECT_EQ(r.act(), r.outcome);
    r.after();
  }
}

// The owner's own permission bits (never set-id or sticky) and times.
TEST_F(LocalFsTest, FileInformation) {
  fs::create_directory(root / "ro_dir");
  fs::permissions(root / "ro_dir", fs::perms(0555), fs::perm_options::replace);
  fs::permissions(root / "b", fs::perms(0640), fs::perm_options::replace);
  // sub gets set-group-id and x set-user-id; Stat must report only their 0777 bits (0775, 0711).
  fs::permissions(root / "sub", fs::perms(02775), fs::perm_options::replace);
  fs::permissions(root / "x", fs::perms(04711), fs::perm_options::replace);
  struct Case {
    std::string path;
    uint32_t mode;
    bool dir;
  };
  for (const Case& c : {Case{"b", 0640, false}, Case{"sub", 0775, true}, Case{"ro_dir", 0555, true},
                        Case{"x", 0711, false}}) {
    v1::StatResponse resp;
    ASSERT_TRUE(stat(c.path, &resp).ok());
    EXPECT_EQ(resp.info().mode(), c.mode) << c.path;
    EXPECT_TRUE(resp.info().owner_mode()) << c.path;
    EXPECT_EQ(resp.info().is_dir(), c.dir) << c.path;
  }
  // For utimensat the first entry is the access time and the second the modification time; ctime
  // cannot be set, so it is read back with stat to compare.
  struct timespec times[2] = {{1000000001, 5}, {1200000002, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b").c_str(), times, 0), 0);
  struct stat st;
  ::stat((root / "b").c_str(), &st);
  v1::StatResponse resp;
  ASSERT_TRUE(stat("b", &resp).ok());
  EXPECT_EQ(resp.info().mtime_unix(), 1200000002);
  EXPECT_EQ(resp.info().mtime_nsec(), 7u);
  EXPECT_EQ(resp.info().atime_unix(), 1000000001);
  EXPECT_EQ(resp.info().atime_nsec(), 5u);
  EXPECT_EQ(resp.info().ctime_unix(), st.st_ctim.tv_sec);
  EXPECT_EQ(resp.info().ctime_nsec(), static_cast<uint32_t>(st.st_ctim.tv_nsec));
  EXPECT_EQ(resp.info().size(), 3);
  // ro_dir goes back to a writable mode once the checks are done.
  fs::permissions(root / "ro_dir", fs::perms(0755), fs::perm_options::replace);
}

TEST_F(LocalFsTest, ReaddirIsSortedByBytes) {
  // The names sort by byte value: "B" (0x42) before "_" (0x5f) before lowercase letters, and the
  // two-byte name, whose first byte is 0xc3, after every ASCII name.
  for (const char* n : {"B", "a", "\xc3\xa9", "_"}) writeFile(root / "sub" / n, "");
  v1::ReaddirResponse resp;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>("sub"), &resp).ok());
  std::vector<std::string> names;
  for (const auto& e : resp.entries()) names.push_back(e.name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "file", "\xc3\xa9"}));
  grpc::Status st = call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>("nope"), &resp);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  // The error names only the path inside the share, with the system's text.
  EXPECT_EQ(st.error_message(), "open nope: No such file or directory");
}

TEST_F(LocalFsTest, RemovalAndRename) {
  fs::create_directories(root / "full" / "inner");
  fs::create_directory(root / "empty");
  v1::UnlinkResponse rm;
  // Unlink of a folder is INVALID_ARGUMENT "is a directory"; Rmdir of a non-empty folder is
  // ALREADY_EXISTS with the system's text.
  grpc::Status st = call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>("empty"), &rm);
  EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "is a directory");
  st = call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("full"), &rm);
  EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "remove full: Directory not empty");
  EXPECT_TRUE(call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("empty"), &rm).ok());
  EXPECT_FALSE(fs::exists(root / "empty"));
  st = call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>("gone"), &rm);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  // Unlink of a missing name fails in its stat step, hence the "stat gone" prefix.
  EXPECT_EQ(st.error_message(), "stat gone: No such file or directory");

  writeFile(root / "x", "new x");
  // Renaming onto an existing file replaces it, as POSIX rename does.
  ASSERT_TRUE(rename("x", "b").ok());
  EXPECT_EQ(readFile(root / "b"), "new x");
  EXPECT_FALSE(fs::exists(root / "x"));
  fs::create_directory(root / "empty");
  // A file or folder renamed onto an empty folder is refused with ALREADY_EXISTS and stays where
  // it was, although POSIX rename would let a folder replace an empty one.
  for (const char* from : {"b", "sub"}) {
    st = rename(from, "empty");
    EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS) << from;
    EXPECT_EQ(st.error_message().rfind(std::string("rename ") + from + " empty: ", 0), 0u) << st.error_message();
    EXPECT_TRUE(fs::exists(root / from));
  }
  ASSERT_TRUE(rename("sub", "moved").ok());
  EXPECT_EQ(readFile(root / "moved" / "file"), "inner");
}

TEST_F(LocalFsTest, MkdirCreateAndWrite) {
  v1::StatResponse made;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Mkdir, pathReq<v1::MkdirRequest>("d"), &made).ok());
  EXPECT_EQ(made.info().name(), "d");
  EXPECT_TRUE(made.info().is_dir());
  grpc::Status st = call(&v1::FileSystem::Stub::Mkdir, pathReq<v1::MkdirRequest>("d"), &made);
  EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "mkdir d: File exists");

  v1::OpenResponse created;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("d/f"), &created).ok());
  EXPECT_EQ(created.info().name(), "f");
  // "hello world" then "WORLD" at offset 6 gives "hello WORLD"; truncating to 8 leaves "hello WO";
  // growing to 10 adds two zero bytes.
  ASSERT_TRUE(write(created.handle(), 0, "hello world").ok());
  ASSERT_TRUE(write(created.handle(), 6, "WORLD").ok());
  ASSERT_TRUE(truncate(created.handle(), 8).ok());
  EXPECT_EQ(readFile(root / "d" / "f"), "hello WO");
  ASSERT_TRUE(truncate(created.handle(), 10).ok());
  EXPECT_EQ(readFile(root / "d" / "f"), std::string("hello WO\0\0", 10));
  ASSERT_TRUE(close(created.handle()).ok());
  // Create does not make missing parent folders.
  st = call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("nodir/f"), &created);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
}

TEST_F(LocalFsTest, StatfsOfAVanishedFolderGivesZero) {
  v1::StatfsRequest req;
  req.set_share_id("s1");
  v1::StatfsResponse resp;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Statfs, req, &resp).ok());
  EXPECT_GT(resp.total_bytes(), 0u);
  EXPECT_LE(resp.free_bytes(), resp.total_bytes());
  // With the share's folder gone Statfs still succeeds, reporting zeros; the folder is made again
  // at the end so TearDown finds it.
  fs::remove_all(root);
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Statfs, req, &resp).ok());
  EXPECT_EQ(resp.total_bytes(), 0u);
  EXPECT_EQ(resp.free_bytes(), 0u);
  fs::create_directory(root);
}

TEST_F(LocalFsTest, HandlesBelongToTheConnectionThatOpenedThem) {
  uint64_t ro = open("b", false);
  uint64_t rw = open("x", true);
  ASSERT_NE(ro, 0u);
  ASSERT_NE(rw, 0u);
  asAnotherConnection([&] {
    // Same token, another connection: the numbers are not its own.
    v1::ReadResponse data;
    // Handle numbers belong to the connection that got them: another connection with the same
    // token is told they do not exist, and its close leaves them open.
    for (const grpc::Status& st : {read(ro, 0, 10, &data), write(rw, 0, "stolen"), truncate(rw, 0)}) {
      EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
      EXPECT_EQ(st.error_message(), "invalid handle");
    }
    EXPECT_TRUE(data.data().empty());
    // Closing them answers as for a number never issued, and closes nothing.
    EXPECT_TRUE(close(ro).ok());
    EXPECT_TRUE(close(rw).ok());
  });
  EXPECT_EQ(readFile(root / "x"), "ex");
  v1::ReadResponse data;
  ASSERT_TRUE(read(ro, 0, 10, &data).ok());
  EXPECT_EQ(data.data(), "bee");
  ASSERT_TRUE(write(rw, 0, "EX").ok());
  EXPECT_EQ(readFile(root / "x"), "EX");
}

TEST_F(LocalFsTest, FsyncNeedsTheCallersOwnHandleAndReadAccess) {
  uint64_t ro = open("b", false);
  uint64_t rw = open("x", true);
  ASSERT_TRUE(write(rw, 0, "EX").ok());
  struct Case {
    const char* what;
    uint64_t handle;
    const char* token;
    StatusCode code;
  };
  // Fsync needs only read access and the caller's own handle: a read-only grant syncs a read-only
  // handle; no grant or no token is PERMISSION_DENIED; an unknown number is NOT_FOUND.
  const Case cases[] = {
      {"read-write handle", rw, "rw", StatusCode::OK},
      {"read-only handle", ro, "rw", StatusCode::OK},
      {"read-only grant", ro, "ro", StatusCode::OK},
      {"no grant on the share", rw, "other", StatusCode::PERMISSION_DENIED},
      {"no token", rw, "", StatusCode::PERMISSION_DENIED},
      {"number never issued", 999, "rw", StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    for (bool datasync : {false, true}) {
      grpc::Status st = fsync(c.handle, datasync, c.token);
      EXPECT_EQ(st.error_code(), c.code) << c.what << (datasync ? " (datasync): " : ": ") << st.error_message();
    }
  }
  asAnotherConnection([&] {
    grpc::Status st = fsync(rw, false);
    EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "invalid handle");
  });
  ASSERT_TRUE(close(rw).ok());
  // Once closed, the handle is unknown to Fsync too; x still holds the "EX" written at the start.
  EXPECT_EQ(fsync(rw, false).error_message(), "invalid handle");
  EXPECT_EQ(readFile(root / "x"), "EX");
}

TEST_F(LocalFsTest, OpenHandlesAreCappedPerDevice) {
  // Every plain connection here counts as the same device.
  std::vector<uint64_t> mine;
  grpc::Status st;
  // kMaxHandlesPerDevice opens, numbered 1 to 1024, all on the fixture's connection.
  for (size_t i = 0; i < kMaxHandlesPerDevice; ++i) {
    uint64_t h = open("b", false, false, &st);
    ASSERT_TRUE(st.ok()) << "open " << i << ": " << st.error_message();
    mine.push_back(h);
  }
  const std::string full = "too many open handles (at most " + std::to_string(kMaxHandlesPerDevice) + " per device)";
  EXPECT_EQ(open("b", false, false, &st), 0u);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), full);
  v1::OpenResponse created;
  st = call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("new"), &created);
  // Create hits the same cap, and the open on another plain connection too, since every plain
  // connection here is the same device.
  EXPECT_EQ(st.error_message(), full);
  asAnotherConnection([&] {
    open("b", false, false, &st);
    EXPECT_EQ(st.error_message(), full);
  });
  // A refused open leaves no file behind and no number used up.
  EXPECT_FALSE(fs::exists(root / "new"));
  ASSERT_TRUE(close(mine.back()).ok());
  // Closing handle 1024 frees one place; the next open gets 1025, showing the three refused opens
  // used up no number.
  EXPECT_EQ(open("b", false, false, &st), mine.back() + 1);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// What the agent keeps for a friend's device and account, and for all of
// them together; the account comes from the call.
TEST_F(LocalFsTest, OpenHandlesAreCappedPerFriendAndInAll) {
  Limits l;
  // Per device off (0), 3 per account, 5 in all: the first account gets 3 and is refused by the
  // per-friend cap, the second gets 2, then the total of 5 refuses it; closing one of the first
  // account's handles lets the second account open one more.
  l.handles = {0, 3, 5};
  server->SetLimits(l);
  accountsFromCalls();
  grpc::Status st;
  std::vector<uint64_t> anns;
  for (int i = 0; i < 3; i++) {
    anns.push_back(openAs("ann", &st));
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  openAs("ann", &st);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too many open handles (at most 3 per friend)");
  for (int i = 0; i < 2; i++) {
    openAs("ben", &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  openAs("ben", &st);
  EXPECT_EQ(st.error_message(), "too many open handles on this computer (at most 5)");
  ASSERT_TRUE(close(anns.back()).ok());
  openAs("ben", &st);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(LocalFsTest, OversizedRequestsAreRefusedWithAShortClearError) {
  const std::string tooLong = "path too long (at most 4096 bytes)";
  uint64_t h = open("b", true);
  ASSERT_NE(h, 0u);
  v1::StatResponse sr;
  v1::RenameRequest mv;
  mv.set_share_id("s1");
  mv.set_old_path("b");
  // A new path of 100000 bytes, checked before anything touches the disk.
  mv.set_new_path(std::string(100000, 'n'));
  v1::RenameResponse mvResp;
  v1::ReaddirResponse listed;
  struct Case {
    std::string what;
    grpc::Status st;
    StatusCode code;
    std::string message;
  };
  // Each status is computed while the array is built, in order, before the loop checks them.
  const Case cases[] = {
      {"stat of 4,096 bytes", stat(std::string(4096, 'a'), &sr), StatusCode::INTERNAL,
       "stat " + std::string(4096, 'a') + ": File name too long"},
      {"stat of 4,097 bytes", stat(std::string(4097, 'a'), &sr), StatusCode::INVALID_ARGUMENT, tooLong},
      {"readdir of 10 MB", call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>(std::string(10 << 20, '/')), &listed),
       StatusCode::INVALID_ARGUMENT, tooLong},
      {"rename to 100 kB", call(&v1::FileSystem::Stub::Rename, mv, &mvResp), StatusCode::INVALID_ARGUMENT, tooLong},
      {"write of 1 MiB and one byte", write(h, 0, std::string((1 << 20) + 1, 'w')), StatusCode::INVALID_ARGUMENT,
       "write too large (at most 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.st.error_code(), c.code);
    EXPECT_EQ(c.st.error_message(), c.message);
  }
  EXPECT_TRUE(fs::exists(root / "b"));
  EXPECT_EQ(readFile(root / "b"), "bee");
  // A write of exactly kMaxWrite bytes is accepted.
  EXPECT_TRUE(write(h, 0, std::string(1 << 20, 'w')).ok()) << "a whole piece is taken";
}

// The peer learns what failed and where inside the share, never where the
// share's folder is on this disk.
TEST_F(LocalFsTest, ErrorTextsNameOnlyPathsInsideTheShare) {
  fs::create_directory(root / "empty");
  v1::StatResponse sr;
  v1::OpenResponse opened;
  v1::ReaddirResponse listed;
  v1::UnlinkResponse removed;
  v1::RenameRequest mv;
  mv.set_share_id("s1");
  // "/missing" is reported as "missing" and "sub/../moved" as "moved": messages carry the cleaned
  // path inside the share.
  mv.set_old_path("/missing");
  mv.set_new_path("sub/../moved");
  v1::RenameResponse mvResp;
  v1::OpenRequest dirOpen = pathReq<v1::OpenRequest>("sub");
  uint64_t dir = 0;
  // Opening a folder succeeds; the Read on its handle is what fails, with "Is a directory".
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Open, dirOpen, &opened).ok());
  dir = opened.handle();
  v1::ReadResponse data;
  struct Case {
    std::string what;
    grpc::Status st;
    std::string message;
  };
  const Case cases[] = {
      {"stat", stat("sub/missing", &sr), "stat sub/missing: No such file or directory"},
      {"open", call(&v1::FileSystem::Stub::Open, pathReq<v1::OpenRequest>("/missing"), &opened),
       "open missing: No such file or directory"},
      {"create", call(&v1::FileSystem::Stub::Create, pathReq<v1::CreateRequest>("nodir/f"), &opened),
       "open nodir/f: No such file or directory"},
      {"readdir", call(&v1::FileSystem::Stub::Readdir, pathReq<v1::ReaddirRequest>("b"), &listed),
       "open b: Not a directory"},
      {"mkdir", call(&v1::FileSystem::Stub::Mkdir, pathReq<v1::MkdirRequest>("sub"), &sr), "mkdir sub: File exists"},
      {"unlink", call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>("gone"), &removed),
       "stat gone: No such file or directory"},
      {"rmdir", call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("sub"), &removed),
       "remove sub: Directory not empty"},
      {"rename", call(&v1::FileSystem::Stub::Rename, mv, &mvResp), "rename missing moved: No such file or directory"},
      {"read", read(dir, 0, 10, &data), "read sub: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.st.error_message(), c.message);
    // No message may hold the temporary folder's path, which is where the share lies on this disk.
    EXPECT_EQ(c.st.error_message().find(tmp.string()), std::string::npos);
  }
}

// The name the mount gives its i-th hidden file.
std::string mountName(int i) {
  char n[32];
  // ".fuse_hidden" followed by i and 1, each as eight hex digits: 28 characters, which fit the
  // buffer with their NUL.
  snprintf(n, sizeof n, ".fuse_hidden%08x%08x", static_cast<unsigned>(i), 1u);
  return n;
}

// A mount keeps a file unlinked or replaced while open under a hidden name
// and removes it at its last close; when its connection ends first, the
// owner removes what that connection hid, and only that.
TEST_F(LocalFsTest, HiddenFilesOfAConnectionThatEndedAreRemoved) {
  // Outcomes after end(mine): "gone" is removed; the "replaced" name now holds another file and is
  // kept, while the moved original keeps its data; "back" was renamed out of the hidden name, so
  // nothing was noted; the Unlink of the fourth name dropped its note, so the owner's new file
  // there stays; the other connection's file waits for that connection; the plain connection's
  // file is never noted.
  for (const char* name : {"gone", "replaced", "back", "unlinked", "theirs", "plain"}) writeFile(root / name, name);
  Bridged mine = bridged(), theirs = bridged();
  over(mine, [&] {
    ASSERT_TRUE(rename("gone", mountName(1)).ok());
    ASSERT_TRUE(rename("replaced", "sub/" + mountName(2)).ok());
    ASSERT_TRUE(rename("back", mountName(3)).ok());
    ASSERT_TRUE(rename(mountName(3), "back").ok());
    ASSERT_TRUE(rename("unlinked", mountName(4)).ok());
    v1::UnlinkResponse rm;
    ASSERT_TRUE(call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>(mountName(4)), &rm).ok());
  });
  over(theirs, [&] { ASSERT_TRUE(rename("theirs", mountName(5)).ok()); });
  // Over a plain connection, which is never said to end.
  ASSERT_TRUE(rename("plain", mountName(6)).ok());
  // The owner moves one away and puts another file under its name, and
  // makes a file under the name that was unlinked.
  fs::rename(root / "sub" / mountName(2), root / "original");
  writeFile(root / "sub" / mountName(2), "the owner's own");
  writeFile(root / mountName(4), "the owner's too");

  end(mine);
  EXPECT_FALSE(fs::exists(root / mountName(1)));
  EXPECT_EQ(readFile(root / "sub" / mountName(2)), "the owner's own");
  EXPECT_EQ(readFile(root / "original"), "replaced");
  EXPECT_EQ(readFile(root / "back"), "back");
  EXPECT_EQ(readFile(root / mountName(4)), "the owner's too");
  EXPECT_EQ(readFile(root / mountName(5)), "theirs");
  EXPECT_EQ(readFile(root / mountName(6)), "plain");
  end(theirs);
  EXPECT_FALSE(fs::exists(root / mountName(5)));
  EXPECT_EQ(readFile(root / mountName(6)), "plain");
}

// What counts as a file the mount hid, and when the owner removes it: only
// the mount's own form of name, only the file the connection moved there,
// and as soon as that connection can no longer remove it itself (it ended,
// or its grant was revoked or made read-only), or at the next start when
// the agent ended first.
TEST_F(LocalFsTest, HiddenFilesGoOnlyWhenTheirMountCanNoLongerRemoveThem) {
  const std::string record = (tmp / "hidden-files").string();
  // A fresh record file, so nothing from an earlier run is removed.
  ASSERT_EQ(server->KeepHiddenRecord(record), 0u);
  // Every call is from the same account, so GrantLowered can match it and another account cannot.
  server->SetAccountOf([](grpc::ServerContext*) { return std::string("bob"); });
  struct Case {
    std::string what;
    std::vector<std::string> hides;  // names the friend's connection renames files to
    std::function<void(Bridged&)> then;
    bool removed;  // whether the files under those names are gone afterwards
  };
  auto restart = [&](Bridged&) {
    // As after a crash: the connection never said to end, a new service
    // over the same folders and record.
    auto next = NewServer({{"s1", "s1", root.string()}}, [](grpc::ServerContext*, const std::string&) {
      return acl::PermNone;
    });
    next->KeepHiddenRecord(record);
  };
  // Makes the next call over b see a lower grant on s1, so the service finds the connection may no
  // longer write there; the grant goes back to read-write for the later cases.
  auto lowered = [&](acl::Perm p) {
    return [this, p](Bridged& b) {
      tokens["rw"]["s1"] = p;
      v1::StatResponse st;
      over(b, [&] { (void)stat(".", &st); });
      tokens["rw"]["s1"] = acl::PermRW;
    };
  };
  std::vector<std::string> many;
  // 1100 distinct hidden names: below kPerConn (4096), so each is remembered, and ending the
  // connection writes 1100 removal lines, past the record's slack of 1024 lines over twice its
  // count, so the record is rewritten whole from the emptied list.
  for (int i = 0; i < 1100; i++) many.push_back(mountName(0x1000 + i));
  const std::vector<Case> cases = {
      {"the owner's own file with a hidden-looking name", {}, [&](Bridged& b) { end(b); }, false},
      {"a friend's rename to a name that only looks hidden, then revoked",
       {".fuse_hidden0001"},
       [&](Bridged& b) {
         lowered(acl::PermNone)(b);
         end(b);
       },
       false},
      {"a friend's rename to the mount's name, grant revoked", {mountName(0x21)}, lowered(acl::PermNone), true},
      {"a friend's rename to the mount's name, grant made read-only", {mountName(0x22)}, lowered(acl::PermRO), true},
      {"the owner revokes the friend's grant", {mountName(0x23)},
       [&](Bridged&) { server->GrantLowered("s1", "bob"); }, true},
      {"another friend's grant is revoked", {mountName(0x24)},
       [&](Bridged&) { server->GrantLowered("s1", "carol"); }, false},
      {"the connection ends", {mountName(0x25)}, [&](Bridged& b) { end(b); }, true},
      {"the agent ends first: removed at its next start", {mountName(0x26), "sub/" + mountName(0x27)}, restart, true},
      {"one connection hides many files", many, [&](Bridged& b) { end(b); }, true},
  };
  // Written by the owner directly, never moved by a friend, so nothing may remove it.
  writeFile(root / ".fuse_hidden_notes", "the owner's notes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses a new bridged connection and renames fresh files "f0", "f1", … to the case's
    // names.
    Bridged b = bridged();
    for (size_t i = 0; i < c.hides.size(); i++) {
      writeFile(root / ("f" + std::to_string(i)), "friend's");
      over(b, [&] { ASSERT_TRUE(rename("f" + std::to_string(i), c.hides[i]).ok()); });
    }
    c.then(b);
    size_t left = 0;
    for (const std::string& n : c.hides) left += fs::exists(root / n);
    EXPECT_EQ(left, c.removed ? 0u : c.hides.size());
    EXPECT_EQ(readFile(root / ".fuse_hidden_notes"), "the owner's notes");
    // Cases that did not end their connection end it here, so no hidden files are noted for the
    // next case.
    if (b.stub) end(b);
    // Clears what a case left; fs::remove on a missing name just returns false.
    for (const std::string& n : c.hides) fs::remove(root / n);
  }
}

// Chmod and Utimens: for writers only, inside the share only, the bits
// 0777 only; what is refused changes nothing.
TEST_F(LocalFsTest, ChmodAndUtimensChangeOnlyWhatAWriterMayInsideTheShare) {
  fs::create_symlink(outside / "secret", root / "file_out");
  fs::permissions(outside / "secret", fs::perms(0644), fs::perm_options::replace);
  fs::permissions(root / "x", fs::perms(0644), fs::perm_options::replace);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (outside / "secret").c_str(), old, 0), 0);
  // Mode bits are sent as they are; the service decides which it accepts.
  auto chmod = [&](const std::string& path, uint32_t mode, const std::string& token = "rw") {
    auto req = pathReq<v1::ChmodRequest>(path);
    req.set_mode(mode);
    v1::ChmodResponse resp;
    return call(&v1::FileSystem::Stub::Chmod, req, &resp, token);
  };
  // how applies to both times; the access time gets sec and the modification time sec + 1, both
  // with nsec.
  auto utimens = [&](const std::string& path, uint32_t how, int64_t sec, uint32_t nsec,
                     const std::string& token = "rw") {
    auto req = pathReq<v1::UtimensRequest>(path);
    req.set_how_atime(how);
    req.set_atime_unix(sec);
    req.set_atime_nsec(nsec);
    req.set_how_mtime(how);
    req.set_mtime_unix(sec + 1);
    req.set_mtime_nsec(nsec);
    v1::UtimensResponse resp;
    return call(&v1::FileSystem::Stub::Utimens, req, &resp, token);
  };
  struct Row {
    const char* what;
    grpc::Status st;
    StatusCode code;
    // 0 when the refusal comes from the service's own checks rather than from the system.
    int err;  // the error number it carries
  };
  const Row rows[] = {
      {"chmod a file", chmod("b", 0640), StatusCode::OK, 0},
      {"chmod a folder", chmod("sub", 0700), StatusCode::OK, 0},
      {"chmod by a read-only friend", chmod("x", 0600, "ro"), StatusCode::PERMISSION_DENIED, 0},
      {"chmod u+s", chmod("x", 04755), StatusCode::PERMISSION_DENIED, EPERM},
      {"chmod g+s", chmod("x", 02755), StatusCode::PERMISSION_DENIED, EPERM},
      {"chmod +t", chmod("sub", 01777), StatusCode::PERMISSION_DENIED, EPERM},
      {"chmod with type bits", chmod("x", 0100600), StatusCode::PERMISSION_DENIED, EPERM},
      {"chmod through a link out of the share", chmod("file_out", 0600), StatusCode::PERMISSION_DENIED, 0},
      {"chmod of what is not there", chmod("nope", 0600), StatusCode::NOT_FOUND, ENOENT},
      {"utimens", utimens("x", 1, 1100000000, 7), StatusCode::OK, 0},
      {"utimens by a read-only friend", utimens("b", 2, 0, 0, "ro"), StatusCode::PERMISSION_DENIED, 0},
      {"utimens through a link out of the share", utimens("file_out", 2, 0, 0), StatusCode::PERMISSION_DENIED, 0},
      {"utimens with a way of setting there is not", utimens("b", 3, 0, 0), StatusCode::INVALID_ARGUMENT, EINVAL},
      {"utimens with a second of nanoseconds", utimens("b", 1, 5, 1000000000), StatusCode::INVALID_ARGUMENT,
       EINVAL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.st.error_code(), r.code) << r.st.error_message();
    EXPECT_EQ(v1::OwnerErrno(r.st), r.err);
  }
  // rows[2] is the read-only chmod and rows[7] the chmod through the link out.
  EXPECT_EQ(rows[2].st.error_message(), "read-only access");
  EXPECT_EQ(rows[7].st.error_message(), "path escapes share root");
  auto modeOf = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Only the two accepted chmods took effect; every refused one left x at 0644, and the outside
  // file was not reached.
  EXPECT_EQ(modeOf(root / "b"), 0640u);
  EXPECT_EQ(modeOf(root / "sub"), 0700u);
  EXPECT_EQ(modeOf(root / "x"), 0644u);
  EXPECT_EQ(modeOf(outside / "secret"), 0644u);
  struct stat st;
  ASSERT_EQ(::stat((root / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 7);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000001);
  ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  // Now for the modification time; the access time left as it is.
  auto req = pathReq<v1::UtimensRequest>("x");
  req.set_how_mtime(2);
  v1::UtimensResponse resp;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Utimens, req, &resp).ok());
  ASSERT_EQ(::stat((root / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
  // The modification time now lies within the last ten minutes.
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 600);
}

// New files and folders get the bits asked, never this process's umask
// and never set-id or sticky bits; an existing file keeps its mode.
TEST_F(LocalFsTest, CreateAndMkdirGiveExactlyTheBitsAsked) {
  fs::permissions(root / "b", fs::perms(0640), fs::perm_options::replace);
  // A umask of 077 would strip group and other bits, so seeing 0664 shows the umask was not
  // applied.
  const mode_t was = ::umask(077);
  struct Row {
    std::string path;
    uint32_t mode;
    bool dir;
    mode_t want;
  };
  // File-type bits are dropped (0100600 gives 0600), set-id and sticky bits too; mode 0 gives 0644
  // for files and 0755 for folders; the existing b keeps its 0640 and is emptied by Create.
  const Row rows[] = {
      {"c600", 0100600, false, 0600}, {"c664", 0100664, false, 0664}, {"setid", 0106755, false, 0755},
      {"none", 0, false, 0644},       {"b", 0100666, false, 0640},    {"d775", 0775, true, 0775},
      {"sticky", 01777, true, 0777},  {"dnone", 0, true, 0755},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    grpc::Status st;
    if (r.dir) {
      auto req = pathReq<v1::MkdirRequest>(r.path);
      req.set_mode(r.mode);
      v1::StatResponse made;
      st = call(&v1::FileSystem::Stub::Mkdir, req, &made);
      EXPECT_EQ(made.info().mode(), r.want);
    } else {
      auto req = pathReq<v1::CreateRequest>(r.path);
      req.set_mode(r.mode);
      v1::OpenResponse created;
      st = call(&v1::FileSystem::Stub::Create, req, &created);
      EXPECT_EQ(created.info().mode(), r.want);
      EXPECT_TRUE(close(created.handle()).ok());
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    struct stat info;
    ASSERT_EQ(::stat((root / r.path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, r.want);
  }
  ::umask(was);
  // Create on an existing file truncated it.
  EXPECT_EQ(readFile(root / "b"), "");
}

// Each failure of the owner's system carries its error number; the code
// stays what older mounts know.
TEST_F(LocalFsTest, FailuresCarryTheOwnersErrorNumber) {
  fs::create_directories(root / "full" / "inner");
  fs::create_directories(root / "mover");
  fs::create_directory(root / "empty");
  uint64_t h = open("x", true);
  v1::StatResponse sr;
  v1::UnlinkResponse rm;
  struct Row {
    const char* what;
    grpc::Status st;
    StatusCode code;
    int err;
  };
  // The gRPC code stays what it was before error numbers were added; the number tells apart cases
  // with the same code, such as EISDIR, ENOTEMPTY and EEXIST for refused renames.
  const Row rows[] = {
      {"rmdir of a folder with something in it",
       call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("full"), &rm), StatusCode::ALREADY_EXISTS,
       ENOTEMPTY},
      {"unlink of a folder", call(&v1::FileSystem::Stub::Unlink, pathReq<v1::UnlinkRequest>("sub"), &rm),
       StatusCode::INVALID_ARGUMENT, EISDIR},
      {"rmdir of a file", call(&v1::FileSystem::Stub::Rmdir, pathReq<v1::RmdirRequest>("b"), &rm),
       StatusCode::INVALID_ARGUMENT, ENOTDIR},
      {"a file renamed onto a folder", rename("b", "empty"), StatusCode::ALREADY_EXISTS, EISDIR},
      {"a folder renamed onto one with something in it", rename("mover", "full"), StatusCode::ALREADY_EXISTS,
       ENOTEMPTY},
      {"a folder renamed onto an empty one", rename("mover", "empty"), StatusCode::ALREADY_EXISTS, EEXIST},
      {"stat of what is not there", stat("nope", &sr), StatusCode::NOT_FOUND, ENOENT},
      {"stat below a file", stat("b/x", &sr), StatusCode::NOT_FOUND, ENOTDIR},
      {"a negative size", truncate(h, -1), StatusCode::INTERNAL, EINVAL},
      {"a path too long", stat(std::string(kMaxPath + 1, 'a'), &sr), StatusCode::INVALID_ARGUMENT, ENAMETOOLONG},
      {"a name too long", stat(std::string(300, 'a'), &sr), StatusCode::INTERNAL, ENAMETOOLONG},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.st.error_code(), r.code) << r.st.error_message();
    EXPECT_EQ(v1::OwnerErrno(r.st), r.err) << r.st.error_message();
  }
  // The refused renames left both folders in place.
  EXPECT_TRUE(fs::exists(root / "mover"));
  EXPECT_TRUE(fs::exists(root / "empty"));
}

TEST_F(LocalFsTest, StatfsGivesTheFiguresOfTheOwnersDisk) {
  v1::StatfsRequest req;
  req.set_share_id("s1");
  v1::StatfsResponse resp;
  ASSERT_TRUE(call(&v1::FileSystem::Stub::Statfs, req, &resp).ok());
  struct statvfs vs;
  ASSERT_EQ(::statvfs(root.c_str(), &vs), 0);
  EXPECT_EQ(resp.block_size(), vs.f_frsize);
  EXPECT_EQ(resp.blocks(), vs.f_blocks);
  EXPECT_EQ(resp.files(), vs.f_files);
  EXPECT_EQ(resp.name_max(), vs.f_namemax);
  // total_bytes is blocks times the fragment size, as statvfs counts them.
  EXPECT_EQ(resp.total_bytes(), uint64_t{vs.f_blocks} * vs.f_frsize);
  EXPECT_LE(resp.blocks_avail(), resp.blocks_free());
  EXPECT_LE(resp.files_free(), resp.files());
}

// A reader has written nothing: its sync is done at once, even of what the
// disk could not sync (a pipe), and costs no turn. Syncs that reach the
// disk have a rate per device; past it the caller is told to try later.
TEST_F(LocalFsTest, SyncsReachTheDiskOnlyForWritersAndWithinARatePerDevice) {
  Limits l;
  // A burst of two with a refill an hour away and no waiting, so the third disk-reaching sync in
  // the test is refused at once.
  l.fsyncs = {.burst = 2, .refill = std::chrono::hours(1), .wait = std::chrono::milliseconds(0)};
  server->SetLimits(l);
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // The pipe and b are opened for reading, x for writing; only x's syncs reach the disk and use
  // turns.
  uint64_t pipe = open("pipe", false), ro = open("b", false), rw = open("x", true);
  ASSERT_NE(pipe, 0u);
  ASSERT_NE(rw, 0u);
  const std::string later = "too many calls at once; try again later";
  struct Case {
    const char* what;
    uint64_t handle;
    std::string want;
  };
  // The pipe's and b's syncs succeed with no turn; x's first two use the burst, its third is
  // RESOURCE_EXHAUSTED with "try again later".
  const Case cases[] = {
      {"a pipe opened for reading", pipe, "ok"},
      {"a writer's first", rw, "ok"},
      {"a writer's second", rw, "ok"},
      {"a writer's third, past the rate", rw, later},
      {"a reader's, past the rate", ro, "ok"},
      {"a reader's again", pipe, "ok"},
  };
  for (const Case& c : cases) {
    grpc::Status st = fsync(c.handle, false);
    EXPECT_EQ(st.ok() ? "ok" : st.error_message(), c.want) << c.what;
    if (!st.ok()) {
      EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << c.what;
    }
  }
  // Another device has turns of its own.
  Bridged other = bridged(std::string(32, 'o'));
  over(other, [&] {
    uint64_t h = open("x", true);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(fsync(h, true).ok());
  });
}

// Whatever the busy accounts hold, one that holds nothing still gets its
// reserve; past their reserves the accounts share the rest of the total.
TEST(CallGate, AnAccountHoldingNothingAlwaysGetsItsReserve) {
  // Per device off; 8 per account; 20 in all, of which 10 are reserves of 2, for up to five
  // accounts, leaving 10 to share.
  CallGate gate({.per_device = 0, .per_account = 8, .total = 20, .reserve = 2, .reserves = 10});
  std::vector<CallGate::Pass> held;
  CallGate::Refused why = CallGate::Refused::kNone;
  auto take = [&](const std::string& account) {
    size_t got = 0;
    // admit gives a Pass that tests false when refused and sets why; each pass is kept in held so
    // its amount stays taken.
    while (CallGate::Pass p = gate.admit("dev-" + account, account, 1, &why)) {
      held.push_back(p);
      got++;
    }
    return got;
  };
  struct Row {
    std::string account;
    size_t got;
    CallGate::Refused why;
  };
  // Traced: ann takes 2 reserved and 6 shared (8, the per-account cap); ben takes 2 reserved and
  // the last 4 shared (6); cat, dan and eve take only their 2; fay finds all five reserves taken.
  // Total 20.
  const Row rows[] = {
      {"ann", 8, CallGate::Refused::kAccount},  // her reserve and 6 of the 10 shared
      {"ben", 6, CallGate::Refused::kTotal},    // his reserve and the other 4
      {"cat", 2, CallGate::Refused::kTotal},    // reserves only from here on
      {"dan", 2, CallGate::Refused::kTotal},
      {"eve", 2, CallGate::Refused::kTotal},
      {"fay", 0, CallGate::Refused::kTotal},    // the reserves are all taken
  };
  for (const Row& r : rows) {
    EXPECT_EQ(take(r.account), r.got) << r.account;
    EXPECT_EQ(why, r.why) << r.account;
  }
  EXPECT_EQ(gate.held(), 20u);
  // What ann lets go of goes back where it came from: a reserve and a
  // share of the rest.
  held.erase(held.begin(), held.begin() + 8);
  EXPECT_EQ(take("fay"), 8u);
  EXPECT_EQ(take("ben"), 0u);
  // One large amount still gets in where nothing is held.
  held.clear();
  // The passes are not kept, so each is let go at the end of its statement and held() is back at
  // 0.
  EXPECT_TRUE(gate.admit("dev", "", 20));
  EXPECT_TRUE(gate.admit("dev", "ann", 64));
  EXPECT_EQ(gate.held(), 0u);
}

// Ten friends each open all they may; a new friend's open still succeeds,
// and so do the opens of one who had opened only a few.
TEST_F(LocalFsTest, TenAccountsAtTheHandleLimitLeaveANewFriendHisOpens) {
  Limits l;
  // 24 of the 60 are reserves of 2, for twelve accounts, leaving 36 to share: six friends at 8 (2
  // reserved, 6 shared) use all 36, the other four get only their 2, 56 in all; the newcomer still
  // has a reserve of 2, and its third open meets the total of 60.
  l.handles = {.per_device = 0, .per_account = 8, .total = 60, .reserve = 2, .reserves = 24};
  server->SetLimits(l);
  accountsFromCalls();
  grpc::Status st;
  size_t opened = 0;
  for (int a = 0; a < 10; a++) {
    // Each friend opens until the first refusal or 100 opens; the comma makes the loop test st
    // after each openAs.
    for (int i = 0; i < 100 && (openAs("friend-" + std::to_string(a), &st), st.ok()); i++) opened++;
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << "friend " << a;
  }
  EXPECT_GE(opened, 56u) << "the friends hold what the limits give them";
  for (int i = 0; i < 2; i++) {
    openAs("newcomer", &st);
    EXPECT_TRUE(st.ok()) << "open " << i << ": " << st.error_message();
  }
  openAs("newcomer", &st);
  EXPECT_EQ(st.error_message(), "too many open handles on this computer (at most 60)");
}

}  // namespace
}  // namespace kelpa::localfs
