// What tests and benchmarks watch of the owner's agent beside a friend
// (consumer.h): datagrams it sends, relayed dials held open.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "server/testing/test_server.h"
#include "shared/bridge/bridge.h"
#include "shared/identity/keypair.h"
#include "shared/pb/fs.grpc.pb.h"
#include "shared/pb/kelpa.grpc.pb.h"
#include "shared/relayconn/relayconn.h"
#include "shared/tcpconn/tcpconn.h"
#include "shared/tlsutil/tlsutil.h"
#include "tests/support/e2e.h"
#include "tests/e2e_share/consumer.h"

namespace kelpa::testing {

using namespace std::chrono_literals;

// UDP sockets of the test on loopback, counting every datagram they get.
class Victims {
 public:
  explicit Victims(int n) {
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      int buf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back({fd, POLLIN, 0});
      addrs.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    }
    t_ = std::thread([this] {
      char b[1500];
      while (!stop_) {
        if (poll(fds_.data(), fds_.size(), 20) <= 0) continue;
        for (auto& p : fds_) {
          while (recv(p.fd, b, sizeof b, MSG_DONTWAIT) >= 0) got_++;
        }
      }
    });
  }
  ~Victims() {
    stop_ = true;
    t_.join();
    for (auto& p : fds_) close(p.fd);
  }
  long got() const { return got_; }
  // The count once nothing more came for `quiet` (or after `limit`).
  long Settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    long last = -1;
    while (std::chrono::steady_clock::now() < end && got_ != last) {
      last = got_;
      std::this_thread::sleep_for(quiet);
    }
    return got_;
  }

  std::vector<std::string> addrs;

 private:
  std::vector<pollfd> fds_;
  std::atomic<long> got_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Relay dials that never send a byte: how each one ended, and when. They
// are spread over the given connections, since the server lets each carry
// only so many streams at once.
class HeldDials {
 public:
  HeldDials(const std::vector<std::shared_ptr<grpc::Channel>>& chans, const std::string& token,
            const std::string& target, int n)
      : calls_(n) {
    for (const auto& ch : chans) stubs_.push_back(v1::RelayService::NewStub(ch));
    for (int i = 0; i < n; i++) {
      Call& c = calls_[i];
      Authorize(c.ctx, token);
      c.ctx.AddMetadata("x-relay-target", target);
      c.rw = stubs_[i % stubs_.size()]->AsyncConnect(&c.ctx, &cq_, Tag(i, kStarted));
    }
    t_ = std::thread([this] { Drive(); });
  }
  ~HeldDials() {
    for (Call& c : calls_) c.ctx.TryCancel();
    if (!WaitEnded(20s)) ADD_FAILURE() << "relay dials still open after cancelling them";
    cq_.Shutdown();
    t_.join();
  }
  int ended() const { return ended_; }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_ == static_cast<int>(calls_.size()); });
  }
  // How many of those that ended did so with each status code.
  std::map<grpc::StatusCode, int> Codes() {
    std::lock_guard<std::mutex> l(mu_);
    std::map<grpc::StatusCode, int> m;
    for (Call& c : calls_) {
      if (c.done) m[c.status.error_code()]++;
    }
    return m;
  }

 private:
  enum Step { kStarted, kRead, kFinished };
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<v1::RelayChunk, v1::RelayChunk>> rw;
    v1::RelayChunk in;
    grpc::Status status;
    bool done = false;  // under mu_
  };
  static void* Tag(int i, Step s) { return reinterpret_cast<void*>(static_cast<intptr_t>(i * 4 + s)); }

  void Drive() {
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
      auto v = reinterpret_cast<intptr_t>(tag);
      Call& c = calls_[v / 4];
      switch (static_cast<Step>(v % 4)) {
        case kStarted:
        case kRead:
          if (ok) {
            c.rw->Read(&c.in, Tag(v / 4, kRead));
          } else {
            c.rw->Finish(&c.status, Tag(v / 4, kFinished));
          }
          break;
        case kFinished: {
          std::lock_guard<std::mutex> l(mu_);
          c.done = true;
          ended_++;
          cv_.notify_all();
          break;
        }
      }
    }
  }

  std::vector<std::unique_ptr<v1::RelayService::Stub>> stubs_;
  grpc::CompletionQueue cq_;
  std::vector<Call> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // under mu_
  std::thread t_;
};

}  // namespace kelpa::testing
