// A friend's device without an agent, speaking the file protocol itself
// (for tests that must do what an agent would not), and what a test looks
// at in the owner's agent from outside.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/test_server.h"
#include "shared/bridge/bridge.h"
#include "shared/identity/keypair.h"
#include "shared/pb/fs.grpc.pb.h"
#include "shared/pb/kelpa.grpc.pb.h"
#include "shared/relayconn/relayconn.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"
#include "tests/support/e2e.h"
#include "tests/support/process.h"

namespace kelpa::testing {

using namespace std::chrono_literals;
using Conn = std::unique_ptr<bridge::ClientConn>;

struct Device {
  identity::KeyPair key = *identity::Generate();
  tlsutil::Certificate cert = *tlsutil::CertFromKey(key);
};

// Bob, a friend of the owner, with a device of his own and no agent.
class Consumer {
 public:
  Consumer(TestServer& srv, const std::string& name) : srv_(srv) {
    ch_ = srv.Channel();
    auto a = srv.NewAccount(ch_, name);
    EXPECT_TRUE(a.ok()) << a.status().message();
    acct = *a;
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RegisterDeviceRequest r;
    r.set_device_name(name + "-pc");
    r.set_ed25519_pubkey(dev.key.Public);
    r.set_platform("windows");
    v1::RegisterDeviceResponse out;
    EXPECT_TRUE(v1::AuthService::NewStub(ch_)->RegisterDevice(&c, r, &out).ok());
    device_id = out.device_id();
  }

  // A fresh channel, for after a server restart.
  void Reconnect() { ch_ = srv_.Channel(); }

  // Registers one more device of this account; its id.
  std::string AddDevice(const Device& d, const std::string& name) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::RegisterDeviceRequest r;
    r.set_device_name(name);
    r.set_ed25519_pubkey(d.key.Public);
    r.set_platform("windows");
    v1::RegisterDeviceResponse out;
    grpc::Status s = v1::AuthService::NewStub(ch_)->RegisterDevice(&c, r, &out);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return out.device_id();
  }

  void Accept(const std::string& requester) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RespondFriendRequestRequest r;
    r.set_requester_user_id(requester);
    r.set_accept(true);
    v1::Empty e;
    EXPECT_TRUE(v1::SocialService::NewStub(ch_)->RespondFriendRequest(&c, r, &e).ok());
  }

  v1::AccessTicket Ticket(const std::string& share_id) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::RequestAccessRequest r;
    r.set_share_id(share_id);
    r.set_consumer_device_id(device_id);
    v1::AccessTicket t;
    grpc::Status s = v1::ShareService::NewStub(ch_)->RequestAccess(&c, r, &t);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return t;
  }

  bool OwnerOnline(const std::string& share_id) {
    grpc::ClientContext c;
    Authorize(c, acct.token);
    v1::ListAccessibleSharesResponse out;
    if (!v1::ShareService::NewStub(ch_)->ListAccessibleShares(&c, v1::Empty(), &out).ok()) return false;
    for (const auto& s : out.shares()) {
      if (s.share_id() == share_id) return s.owner_online();
    }
    return false;
  }

  Result<Conn> Direct(const std::string& addr, const std::string& owner_pub, const Device& as) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto c = tcpconn::Dial(ctx, addr);
    if (!c.ok()) return c.status();
    return bridge::Connect(ctx, std::move(*c), *tlsutil::ClientConfig(as.cert, owner_pub));
  }

  Result<Conn> Relay(const std::string& owner_device, const std::string& owner_pub, const Device& as) {
    auto cctx = std::make_unique<grpc::ClientContext>();
    Authorize(*cctx, acct.token);
    cctx->AddMetadata("x-relay-target", owner_device);
    grpc::ClientContext* raw = cctx.get();
    auto stream = v1::RelayService::NewStub(ch_)->Connect(raw);
    ConnPtr carrier = relayconn::New(relayconn::FromClientStream(std::move(cctx), std::move(stream)),
                                     [raw] { raw->TryCancel(); });
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    return bridge::Connect(ctx, std::move(carrier), *tlsutil::ClientConfig(as.cert, owner_pub));
  }

  TestServer::Account acct;
  Device dev;
  std::string device_id;

 private:
  TestServer& srv_;
  std::shared_ptr<grpc::Channel> ch_;
};

// File-protocol calls with a token, each under a 60-second deadline.
class Files {
 public:
  Files(const Conn& c, std::string token) : stub_(v1::FileSystem::NewStub(c->Channel())), token_(std::move(token)) {}

  std::vector<std::string> Listed() {
    v1::ListSharesResponse out;
    grpc::Status s = Do([&](auto* c) { return stub_->ListShares(c, v1::ListSharesRequest(), &out); });
    if (!s.ok()) return {"error: " + s.error_message()};
    std::vector<std::string> ids;
    for (const auto& sh : out.shares()) ids.push_back(sh.share_id() + ":" + sh.perm());
    return ids;
  }

  // Stat of the share's root: the least a caller can ask with its token.
  grpc::Status Stat(const std::string& share) {
    v1::StatRequest r;
    r.set_share_id(share);
    v1::StatResponse out;
    return Do([&](auto* c) { return stub_->Stat(c, r, &out); });
  }

  grpc::Status Read(const std::string& share, const std::string& path, std::string* data) {
    v1::OpenRequest o;
    o.set_share_id(share);
    o.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Open(c, o, &h); });
    data->clear();
    while (s.ok()) {
      v1::ReadRequest r;
      r.set_handle(h.handle());
      r.set_offset(static_cast<int64_t>(data->size()));
      r.set_length(8 << 20);
      v1::ReadResponse out;
      s = Do([&](auto* c) { return stub_->Read(c, r, &out); });
      *data += out.data();
      if (out.eof() || out.data().empty()) break;
    }
    return s.ok() ? Close(h.handle()) : s;
  }

  grpc::Status Write(const std::string& share, const std::string& path, const std::string& data, size_t piece) {
    v1::CreateRequest cr;
    cr.set_share_id(share);
    cr.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Create(c, cr, &h); });
    for (size_t off = 0; s.ok() && off < data.size(); off += piece) {
      v1::WriteRequest w;
      w.set_handle(h.handle());
      w.set_offset(static_cast<int64_t>(off));
      w.set_data(data.substr(off, piece));
      v1::WriteResponse out;
      s = Do([&](auto* c) { return stub_->Write(c, w, &out); });
    }
    return s.ok() ? Close(h.handle()) : s;
  }

  grpc::Status Open(const std::string& share, const std::string& path, uint64_t* handle) {
    v1::OpenRequest o;
    o.set_share_id(share);
    o.set_path(path);
    v1::OpenResponse h;
    grpc::Status s = Do([&](auto* c) { return stub_->Open(c, o, &h); });
    *handle = h.handle();
    return s;
  }

  // Up to 1 MiB from the start of an open handle.
  grpc::Status ReadHandle(uint64_t handle, std::string* data) {
    v1::ReadRequest r;
    r.set_handle(handle);
    r.set_length(1 << 20);
    v1::ReadResponse out;
    grpc::Status s = Do([&](auto* c) { return stub_->Read(c, r, &out); });
    *data = out.data();
    return s;
  }

  grpc::Status Close(uint64_t handle) {
    v1::CloseRequest r;
    r.set_handle(handle);
    v1::CloseResponse out;
    return Do([&](auto* c) { return stub_->Close(c, r, &out); });
  }

 private:
  template <typename F>
  grpc::Status Do(F call) {
    grpc::ClientContext c;
    c.AddMetadata("x-access-token", token_);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return call(&c);
  }
  std::unique_ptr<v1::FileSystem::Stub> stub_;
  std::string token_;
};

inline std::string Outcome(const grpc::Status& s) { return s.ok() ? "ok" : s.error_message(); }

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Threads and open descriptors of a process.
struct Load {
  int threads = 0, fds = 0;
  long rss_kib = 0;
  static Load Of(pid_t pid) {
    Load l;
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("Threads:");
    if (at != std::string::npos) l.threads = std::atoi(status.c_str() + at + 8);
    at = status.find("VmRSS:");
    if (at != std::string::npos) l.rss_kib = std::atol(status.c_str() + at + 6);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      l.fds++;
    return l;
  }
  std::string Text() const { return std::to_string(threads) + " threads, " + std::to_string(fds) + " fds"; }
};

// The most of each that a process reached while this watched it.
class LoadWatch {
 public:
  explicit LoadWatch(pid_t pid) : pid_(pid), t_([this] {
    while (!stop_) {
      Load l = Load::Of(pid_);
      most_.threads = std::max(most_.threads.load(), l.threads);
      most_.fds = std::max(most_.fds.load(), l.fds);
      most_.rss_kib = std::max(most_.rss_kib.load(), l.rss_kib);
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~LoadWatch() {
    stop_ = true;
    t_.join();
  }
  Load most() const { return {most_.threads, most_.fds, most_.rss_kib}; }

 private:
  pid_t pid_;
  struct {
    std::atomic<int> threads{0}, fds{0};
    std::atomic<long> rss_kib{0};
  } most_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace kelpa::testing
