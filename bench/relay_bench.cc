// Throughput of relay streams through a real kelpa-server on loopback (a
// consumer's Connect joined with an owner's Accept): raw bytes written on
// one end as relay chunks and read on the other, then a file read with the
// file protocol over TLS inside a relay stream, as a relayed mount does.
//
//   relay_bench [--size MiB] [--chunk KiB] [--read KiB]
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include <filesystem>
#include <fstream>

#include "desktop/internal/localfs/localfs.h"
#include "server/testing/test_server.h"
#include "shared/bridge/bridge.h"
#include "shared/identity/keypair.h"
#include "shared/relayconn/relayconn.h"
#include "shared/tlsutil/tlsutil.h"

namespace {

using kelpa::testing::Authorize;
using kelpa::testing::TestServer;
namespace v1 = kelpa::v1;

// Runs one unary call with the caller's token attached; call wraps a stub method so one helper
// serves every service, and on failure the error message goes to stderr before false is returned.
template <typename Req, typename Resp, typename Call>
bool Unary(const std::string& token, Call call, const Req& req, Resp* out) {
  grpc::ClientContext c;
  Authorize(c, token);
  grpc::Status s = call(&c, req, out);
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.error_message().c_str());
  return s.ok();
}

// Opens a relay stream as acceptor (Accept) or dialer (Connect) with key and value sent as
// metadata; the context moves into the relay conn with its stream, and the cancel function reaches
// it through the raw pointer taken before the move.
std::unique_ptr<kelpa::relayconn::Conn> Open(v1::RelayService::Stub& relay, const std::string& token,
                                             const std::string& key, const std::string& value, bool accept) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  Authorize(*ctx, token);
  ctx->AddMetadata(key, value);
  grpc::ClientContext* raw = ctx.get();
  auto stream = accept ? relay.Accept(raw) : relay.Connect(raw);
  return kelpa::relayconn::New(kelpa::relayconn::FromClientStream(std::move(ctx), std::move(stream)),
                               [raw] { raw->TryCancel(); });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"relay stream throughput through kelpa-server"};
  // Defaults: 256 MiB moved, 256 KiB per relay chunk, 8 MiB per file-protocol read and write.
  size_t sizeMiB = 256, chunkKiB = 256, readKiB = 8192;
  app.add_option("--size", sizeMiB, "bytes to move in MiB")->check(CLI::PositiveNumber);
  app.add_option("--chunk", chunkKiB, "bytes per write (one relay chunk) in KiB")->check(CLI::PositiveNumber);
  app.add_option("--read", readKiB, "length of each file-protocol read in KiB")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  auto srv = TestServer::Start();
  if (!srv.ok()) {
    std::fprintf(stderr, "server: %s\n", srv.status().message().c_str());
    return 1;
  }
  auto ch = (*srv)->Channel();
  auto owner = (*srv)->NewAccount(ch, "owner"), consumer = (*srv)->NewAccount(ch, "consumer");
  if (!owner.ok() || !consumer.ok()) return 1;
  auto auth = v1::AuthService::NewStub(ch);
  auto social = v1::SocialService::NewStub(ch);
  auto share = v1::ShareService::NewStub(ch);
  auto relay = v1::RelayService::NewStub(ch);
  using namespace std::placeholders;

  // The consumer may reach the owner's device once it holds a grant there.
  v1::Empty e;
  v1::SendFriendRequestRequest fr;
  fr.set_target_user_id(consumer->user_id);
  v1::RespondFriendRequestRequest rr;
  rr.set_requester_user_id(owner->user_id);
  rr.set_accept(true);
  v1::RegisterDeviceRequest dr;
  dr.set_device_name("owner-pc");
  dr.set_ed25519_pubkey(kelpa::identity::Generate()->Public);
  v1::RegisterDeviceResponse dev;
  v1::ShareRecord rec;
  // && short-circuits, so the first failing call skips the rest: friend request by the owner,
  // acceptance by the consumer, then the owner's device registration, whose id later names both
  // the share's device and the relay target.
  bool ok = Unary(owner->token, [&](auto* c, auto& r, auto* o) { return social->SendFriendRequest(c, r, o); }, fr, &e) &&
            Unary(consumer->token, [&](auto* c, auto& r, auto* o) { return social->RespondFriendRequest(c, r, o); }, rr,
                  &e) &&
            Unary(owner->token, [&](auto* c, auto& r, auto* o) { return auth->RegisterDevice(c, r, o); }, dr, &dev);
  v1::CreateShareRequest cr;
  cr.set_name("bench");
  cr.set_owner_device_id(dev.device_id());
  ok = ok && Unary(owner->token, [&](auto* c, auto& r, auto* o) { return share->CreateShare(c, r, o); }, cr, &rec);
  v1::GrantShareRequest gr;
  gr.set_share_id(rec.share_id());
  gr.mutable_grant()->set_grantee_type("friend");
  gr.mutable_grant()->set_grantee_id(consumer->user_id);
  gr.mutable_grant()->set_perm("ro");
  ok = ok && Unary(owner->token, [&](auto* c, auto& r, auto* o) { return share->GrantShare(c, r, o); }, gr, &e);
  if (!ok) return 1;

  grpc::ClientContext lctx;
  Authorize(lctx, owner->token);
  v1::RelayListenRequest lr;
  lr.set_device_id(dev.device_id());
  // A server stream on the owner's device; each consumer dial shows up on it as a RelayDial
  // carrying a session id, and waiting for the initial metadata puts the listen in place before
  // the first dial.
  auto listen = relay->Listen(&lctx, lr);
  listen->WaitForInitialMetadata();

  // A consumer's stream and the owner's stream of the same session.
  auto pair = [&]() -> std::pair<std::unique_ptr<kelpa::relayconn::Conn>, std::unique_ptr<kelpa::relayconn::Conn>> {
    // The consumer dials by device id; the owner then accepts with the session id read from the
    // listen stream, and an empty pair comes back when that stream ends.
    auto d = Open(*relay, consumer->token, "x-relay-target", dev.device_id(), false);
    v1::RelayDial dial;
    if (!listen->Read(&dial)) return {};
    return {std::move(d), Open(*relay, owner->token, "x-relay-session", dial.session_id(), true)};
  };
  auto [dialer, acceptor] = pair();
  if (!dialer) {
    std::fprintf(stderr, "no relay dial\n");
    return 1;
  }

  // In bytes, 256 MiB is 268435456 and 256 KiB is 262144, so the defaults move 1024 chunks.
  const size_t size = sizeMiB << 20, chunk = chunkKiB << 10;
  std::string buf(chunk, 'x');
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t done = 0; done < size; done += chunk) {
      if (!dialer->Write(buf.data(), chunk).ok()) break;
    }
  });
  // The reader takes up to 1 MiB per call whatever the chunk size, counting until size bytes
  // arrived or a read fails.
  std::string in(1 << 20, '\0');
  size_t got = 0;
  while (got < size) {
    auto n = acceptor->Read(in.data(), in.size());
    if (!n.ok()) break;
    got += *n;
  }
  // Time runs from before the writer starts to the last byte read, before the join; MB/s is
  // decimal, so 268435456 bytes in 1 s prints 268.4.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  writer.join();
  std::printf("raw relay       %zu MiB in %zu KiB chunks: %8.1f MB/s%s\n", sizeMiB, chunkKiB,
              static_cast<double>(got) / 1e6 / secs, got < size ? " (stream ended early)" : "");
  (void)dialer->Close();  // teardown after the measurement
  (void)acceptor->Close();
  if (got < size) return 1;

  // The file protocol over TLS inside a second relay stream.
  char tmpl[] = "/tmp/kelpa-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/blob", std::ios::binary);
    std::string block(1 << 20, 'y');
    // The blob is sizeMiB blocks of 1 MiB, the same size the read loop asks for.
    for (size_t i = 0; i < sizeMiB; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // One share named bench over the temporary directory; the permission callback grants read-write
  // to any caller.
  auto files = kelpa::localfs::NewServer({{"bench", "bench", dir}},
                                         [](grpc::ServerContext*, const std::string&) { return kelpa::acl::PermRW; });
  // The owner key makes the file server's certificate and the client is given its public half; the
  // mount key makes the client's own certificate.
  auto ownerKey = kelpa::identity::Generate(), mountKey = kelpa::identity::Generate();
  kelpa::bridge::ServerOptions so;
  so.services = {files.get()};
  so.tls = *kelpa::tlsutil::ServerConfig(*kelpa::tlsutil::CertFromKey(*ownerKey));
  auto fsSrv = std::move(*kelpa::bridge::Server::Start(std::move(so)));
  // A second session through the same listen stream: the owner end is served by the TLS file
  // server, the consumer end carries the client handshake, bounded by 20 s.
  auto [d2, a2] = pair();
  if (!d2) return 1;
  fsSrv->ServeConn(std::move(a2));
  kelpa::Context ctx = kelpa::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto conn = kelpa::bridge::Connect(
      ctx, std::move(d2), *kelpa::tlsutil::ClientConfig(*kelpa::tlsutil::CertFromKey(*mountKey), ownerKey->Public));
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.status().message().c_str());
    return 1;
  }
  auto stub = v1::FileSystem::NewStub((*conn)->Channel());
  // Timing includes Open; each read starts where the last ended, so 256 MiB in 8 MiB reads takes
  // 32 calls, ending early on eof or an error.
  t0 = std::chrono::steady_clock::now();
  v1::OpenRequest o;
  o.set_share_id("bench");
  o.set_path("blob");
  v1::OpenResponse h;
  grpc::ClientContext oc;
  grpc::Status st = stub->Open(&oc, o, &h);
  got = 0;
  while (st.ok() && got < size) {
    grpc::ClientContext rc;
    v1::ReadRequest r;
    r.set_handle(h.handle());
    r.set_offset(static_cast<int64_t>(got));
    r.set_length(static_cast<int64_t>(readKiB << 10));
    v1::ReadResponse out;
    st = stub->Read(&rc, r, &out);
    got += out.data().size();
    if (out.eof()) break;
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("file over relay %zu MiB in %zu KiB reads:  %8.1f MB/s%s\n", sizeMiB, readKiB,
              static_cast<double>(got) / 1e6 / secs, st.ok() ? "" : (" (" + st.error_message() + ")").c_str());

  // And the same amount written back in pieces of the same length.
  t0 = std::chrono::steady_clock::now();
  v1::CreateRequest cr2;
  cr2.set_share_id("bench");
  cr2.set_path("back");
  grpc::ClientContext cc2;
  // Create runs only if the reads succeeded and fills h, so the writes go to the handle of the new
  // file back.
  if (st.ok()) st = stub->Create(&cc2, cr2, &h);
  std::string piece(readKiB << 10, 'z');
  size_t put = 0;
  // put advances by whole pieces, so with the defaults 32 writes of 8 MiB cover 256 MiB.
  while (st.ok() && put < size) {
    grpc::ClientContext wc;
    v1::WriteRequest w;
    w.set_handle(h.handle());
    w.set_offset(static_cast<int64_t>(put));
    w.set_data(piece);
    v1::WriteResponse out;
    st = stub->Write(&wc, w, &out);
    put += piece.size();
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("file over relay %zu MiB in %zu KiB writes: %8.1f MB/s%s\n", sizeMiB, readKiB,
              static_cast<double>(put) / 1e6 / secs, st.ok() ? "" : (" (" + st.error_message() + ")").c_str());
  (*conn)->Close();
  // Teardown after timing: the file server stops and cancelling the listen context ends the
  // owner's listen stream, then the temporary directory goes; the exit code follows the last
  // file-protocol status.
  fsSrv->Shutdown();
  lctx.TryCancel();
  std::filesystem::remove_all(dir);
  return st.ok() ? 0 : 1;
}
