// Throughput of 1 MiB replies through the bridge (gRPC inside our TLS over
// a TCP Conn) beside plain gRPC over TCP, both on loopback, with one and
// four callers sharing one connection; and the cost of setting up a
// bridged connection.
//
// gRPC's own TLS over TCP, with the same device certificate, is timed
// beside them: it does the same encryption work as the bridge, so it shows
// how much of the distance to plain gRPC is TLS itself.
//
//   bridge_bench [seconds per measurement, default 2]
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <malloc.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "shared/bridge/bridge.h"
#include "shared/pb/fs_server.h"
#include "shared/tcpconn/tcpconn.h"

using namespace kelpa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReply = 1 << 20;

class ReplyFs : public v1::UnimplementedFileSystemServer {
 public:
  grpc::Status Read(grpc::ServerContext*, const v1::ReadRequest* req, v1::ReadResponse* resp) override {
    resp->set_data(data_.data(), static_cast<size_t>(std::min(req->length(), kReply)));
    return grpc::Status::OK;
  }
  grpc::Status Stat(grpc::ServerContext*, const v1::StatRequest* req, v1::StatResponse* resp) override {
    resp->mutable_info()->set_name(req->path());
    resp->mutable_info()->set_size(4096);
    return grpc::Status::OK;
  }

 private:
  std::string data_ = std::string(kReply, 'k');
};

// MiB/s of Read replies with callers threads on one channel.
double Throughput(const std::shared_ptr<grpc::Channel>& ch, int callers, double seconds) {
  std::atomic<long> bytes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < callers; i++) {
    ts.emplace_back([&] {
      auto stub = v1::FileSystem::NewStub(ch);
      v1::ReadRequest req;
      req.set_length(kReply);
      while (!stop) {
        grpc::ClientContext ctx;
        v1::ReadResponse resp;
        grpc::Status s = stub->Read(&ctx, req, &resp);
        if (!s.ok()) {
          std::fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
          std::exit(1);
        }
        bytes += static_cast<long>(resp.data().size());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

// Microseconds per small call (a Stat) with one caller.
double SmallCall(const std::shared_ptr<grpc::Channel>& ch, double seconds) {
  auto stub = v1::FileSystem::NewStub(ch);
  v1::StatRequest req;
  req.set_share_id("share");
  req.set_path("/some/file.txt");
  long calls = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::StatResponse resp;
    grpc::Status s = stub->Stat(&ctx, req, &resp);
    if (!s.ok()) {
      std::fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
      std::exit(1);
    }
    calls++;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

void Warm(const std::shared_ptr<grpc::Channel>& ch) { Throughput(ch, 1, 0.2); }

std::string Pem(const tlsutil::Certificate& c, bool key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (key) PEM_write_bio_PrivateKey(b.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_X509(b.get(), c.leaf.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The server's key is the one the bench made; nothing to check here.
class AcceptAll : public grpc::experimental::ExternalCertificateVerifier {
 public:
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest*, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    *sync_status = grpc::Status::OK;
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // The agent's own allocator settings (kelpa-agent's main): large freed
  // messages stay with the process instead of being faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ReplyFs fs;

  // Plain gRPC over TCP.
  int port = 0;
  grpc::ServerBuilder pb;
  pb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  pb.RegisterService(&fs);
  pb.SetMaxSendMessageSize(bridge::kMaxMessage);
  auto plain_srv = pb.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(bridge::kMaxMessage);
  auto plain = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);

  // The bridge over a TCP Conn.
  auto owner = identity::Generate(), consumer = identity::Generate();
  auto owner_cert = tlsutil::CertFromKey(*owner), consumer_cert = tlsutil::CertFromKey(*consumer);
  bridge::ServerOptions opts;
  opts.services = {&fs};
  opts.tls = *tlsutil::ServerConfig(*owner_cert);
  auto srv = bridge::Server::Start(std::move(opts));
  auto lis = tcpconn::Listen("127.0.0.1:0");
  if (!srv.ok() || !lis.ok()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  std::string addr = "127.0.0.1:" + std::to_string((*lis)->Port());
  // Serve ends with Shutdown; a failure would show as failed calls.
  std::thread serve([&] { (void)(*srv)->Serve(**lis); });
  auto dial = [&] {
    auto conn = tcpconn::Dial(Context::Background(), addr);
    auto cc = bridge::Connect(Context::Background(), std::move(*conn),
                              *tlsutil::ClientConfig(*consumer_cert, owner->Public));
    if (!cc.ok()) {
      std::fprintf(stderr, "connect: %s\n", cc.status().message().c_str());
      std::exit(1);
    }
    return std::move(*cc);
  };

  // Set-up: TCP dial, TLS handshake, channel, first call.
  const int kSetups = 50;
  auto t0 = Clock::now();
  for (int i = 0; i < kSetups; i++) {
    auto cc = dial();
    auto stub = v1::FileSystem::NewStub(cc->Channel());
    grpc::ClientContext ctx;
    v1::ReadRequest req;
    v1::ReadResponse resp;
    stub->Read(&ctx, req, &resp);
  }
  double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kSetups;

  // gRPC's own TLS over TCP with the owner's device certificate.
  int tls_port = 0;
  grpc::ServerBuilder tb;
  grpc::SslServerCredentialsOptions so;
  so.pem_key_cert_pairs.push_back({Pem(*owner_cert, true), Pem(*owner_cert, false)});
  tb.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(so), &tls_port);
  tb.RegisterService(&fs);
  tb.SetMaxSendMessageSize(bridge::kMaxMessage);
  auto tls_srv = tb.BuildAndStart();
  grpc::experimental::TlsChannelCredentialsOptions co;
  co.set_verify_server_certs(false);
  co.set_check_call_host(false);
  co.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<AcceptAll>());
  auto own_tls = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(tls_port),
                                           grpc::experimental::TlsCredentials(co), args);

  auto cc = dial();
  Warm(cc->Channel());
  Warm(own_tls);
  Warm(plain);
  std::printf("1 MiB replies on loopback, %.1f s per measurement in %d turns (medians)\n", seconds, 5);
  std::printf("%-8s %14s %14s %14s %14s %16s\n", "callers", "bridge MiB/s", "gRPC TLS MiB/s", "plain MiB/s",
              "bridge/plain", "bridge/gRPC TLS");
  // The machine may be busy with other work: both sides are measured in
  // turns, several times, and each figure is the median of its turns.
  const int kTurns = 5;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int callers : {1, 4}) {
    std::vector<double> b, g, p;
    for (int t = 0; t < kTurns; t++) {
      b.push_back(Throughput(cc->Channel(), callers, seconds / kTurns));
      g.push_back(Throughput(own_tls, callers, seconds / kTurns));
      p.push_back(Throughput(plain, callers, seconds / kTurns));
    }
    std::printf("%-8d %14.0f %14.0f %14.0f %14.2f %16.2f\n", callers, median(b), median(g), median(p),
                median(b) / median(p), median(b) / median(g));
  }
  std::vector<double> bv, gv, pv;
  for (int t = 0; t < kTurns; t++) {
    bv.push_back(SmallCall(cc->Channel(), seconds / kTurns));
    gv.push_back(SmallCall(own_tls, seconds / kTurns));
    pv.push_back(SmallCall(plain, seconds / kTurns));
  }
  double bs = median(bv), gs = median(gv), ps = median(pv);
  std::printf("small call, one caller: bridge %.0f us, gRPC TLS %.0f us, plain %.0f us\n", bs, gs, ps);
  std::printf("bridged connection set-up (dial, handshake, channel, first call): %.2f ms\n", setup_ms);

  cc.reset();
  (*srv)->Shutdown();
  serve.join();
  plain_srv->Shutdown();
  tls_srv->Shutdown();
  return 0;
}
