#include "shared/punch/socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "shared/punch/stun.h"

namespace kelpa::punch {
namespace {

// Datagrams nobody reads (keep-alive answers, stray punches) must not pile
// up; the oldest give way.
constexpr size_t kInboxLimit = 64;
constexpr int kSocketBuffer = 4 << 20;

struct Datagram {
  std::vector<uint8_t> data;
  Addr from;
};

}  // namespace

struct UdpSocket::Core {
  int fd = -1;
  int wake = -1;
  Addr local;
  std::shared_mutex fdMu;  // sends against closing the descriptor
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Datagram> inbox;
  TimePoint deadline{};
  std::atomic<bool> closed{false};
  bool detached = false;  // touched only by the reader thread
  std::weak_ptr<PacketHandler> handler;
  std::thread reader;

  ~Core() { closeFds(); }

  std::string opError(const char* op, const std::string& what) const {
    return std::string(op) + " udp " + local.String() + ": " + what;
  }

  Status send(const void* data, size_t len, const Addr& to) {
    std::shared_lock l(fdMu);
    if (fd < 0) return Status::Error(opError("write", "use of closed network connection"));
    sockaddr_in sa = to.Sockaddr();
    for (;;) {
      ssize_t n = ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (n >= 0) return Status::Ok();
      if (errno == EINTR) continue;
      return Status::Error(opError("write", std::strerror(errno)));
    }
  }

  Status sendMany(const OutDatagram* d, size_t n) {
    std::shared_lock l(fdMu);
    if (fd < 0) return Status::Error(opError("write", "use of closed network connection"));
    constexpr size_t kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in to[kBatch];
    Status first;
    while (n > 0) {
      size_t k = std::min(n, kBatch);
      for (size_t i = 0; i < k; i++) {
        to[i] = d[i].to.Sockaddr();
        iov[i] = iovec{const_cast<void*>(d[i].data), d[i].len};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &to[i];
        msgs[i].msg_hdr.msg_namelen = sizeof to[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(k), 0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        // The first datagram was refused: report it, and go on with the rest.
        if (first.ok()) first = Status::Error(opError("write", std::strerror(errno)));
        sent = 1;
      }
      d += sent;
      n -= static_cast<size_t>(sent);
    }
    return first;
  }

  void push(const uint8_t* d, size_t n, const Addr& from) {
    {
      std::lock_guard l(mu);
      if (inbox.size() >= kInboxLimit) inbox.pop_front();
      inbox.push_back(Datagram{std::vector<uint8_t>(d, d + n), from});
    }
    cv.notify_one();
  }

  // Answers Binding requests and queues other STUN messages; what is not
  // STUN goes to the handler, or to readers when there is none.
  void dispatch(std::vector<InDatagram>& batch) {
    std::shared_ptr<PacketHandler> h;
    {
      std::lock_guard l(mu);
      h = handler.lock();
    }
    std::vector<InDatagram> rest;
    for (const InDatagram& d : batch) {
      if (!IsStun(d.data, d.len)) {
        if (h) {
          rest.push_back(d);
        } else {
          push(d.data, d.len, d.from);
        }
      } else if (StunType(d.data) == kBindingRequest) {
        auto resp = BindingSuccess(d.data + 8, d.from);
        (void)send(resp.data(), resp.size(), d.from);
      } else {
        push(d.data, d.len, d.from);
      }
    }
    if (h && !rest.empty()) h->HandlePackets(rest.data(), rest.size());
  }

  void run() {
    constexpr size_t kBatch = 32;
    constexpr size_t kSize = 4096;  // larger datagrams arrive cut, and fail every check
    std::vector<uint8_t> bufs(kBatch * kSize);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    std::vector<InDatagram> batch;
    batch.reserve(kBatch);
    while (!closed) {
      int rc = ::poll(pfd, 2, -1);
      if (rc < 0 && errno != EINTR) break;
      if (closed) break;
      // Bounded batches, so a flood cannot starve the close check.
      for (int round = 0; round < 8 && !closed; round++) {
        for (size_t i = 0; i < kBatch; i++) {
          iov[i] = iovec{bufs.data() + i * kSize, kSize};
          msgs[i] = mmsghdr{};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EINTR || errno == ECONNREFUSED) continue;
          break;  // EAGAIN: drained
        }
        batch.clear();
        for (int i = 0; i < n; i++) {
          if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || from[i].sin_family != AF_INET) continue;
          batch.push_back(InDatagram{bufs.data() + i * kSize, msgs[i].msg_len, Addr::FromSockaddr(from[i])});
        }
        if (!closed) dispatch(batch);
        if (static_cast<size_t>(n) < kBatch) break;
      }
    }
    if (detached) closeFds();
  }

  void closeFds() {
    std::unique_lock l(fdMu);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }
};

Result<UdpSocketPtr> ListenUDP(const std::string& addr) {
  auto a = ResolveUDP4(addr);
  if (!a.ok()) return a.status().Wrap("listen udp");
  auto core = std::make_shared<UdpSocket::Core>();
  core->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (core->fd < 0) return Status::Error(std::string("listen udp: socket: ") + std::strerror(errno));
  sockaddr_in sa = a->Sockaddr();
  if (::bind(core->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Status::Error("listen udp " + a->String() + ": bind: " + std::strerror(errno));
  }
  socklen_t sl = sizeof sa;
  ::getsockname(core->fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  core->local = Addr::FromSockaddr(sa);
  int bufsize = kSocketBuffer;
  ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake < 0) return Status::Error(std::string("listen udp: eventfd: ") + std::strerror(errno));
  core->reader = std::thread([core] { core->run(); });
  return UdpSocketPtr(new UdpSocket(core));
}

UdpSocket::~UdpSocket() { Close(); }

Status UdpSocket::SendTo(const void* data, size_t len, const Addr& to) { return core_->send(data, len, to); }

Status UdpSocket::SendMany(const OutDatagram* d, size_t n) { return core_->sendMany(d, n); }

Result<UdpSocket::Packet> UdpSocket::ReadFrom(void* buf, size_t cap) {
  Core& c = *core_;
  std::unique_lock l(c.mu);
  for (;;) {
    if (c.closed) return Status::Error(c.opError("read", "use of closed network connection"));
    TimePoint dl = c.deadline;
    if (dl != TimePoint{} && std::chrono::steady_clock::now() >= dl) {
      return Status(Code::kDeadlineExceeded, c.opError("read", "i/o timeout"));
    }
    if (!c.inbox.empty()) {
      Datagram d = std::move(c.inbox.front());
      c.inbox.pop_front();
      Packet p{std::min(cap, d.data.size()), d.from};
      std::memcpy(buf, d.data.data(), p.n);
      return p;
    }
    if (dl == TimePoint{}) {
      c.cv.wait(l);
    } else {
      c.cv.wait_until(l, dl);
    }
  }
}

Status UdpSocket::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard l(core_->mu);
    if (core_->closed) return Status::Error(core_->opError("set", "use of closed network connection"));
    core_->deadline = t;
  }
  core_->cv.notify_all();
  return Status::Ok();
}

Addr UdpSocket::LocalAddr() const { return core_->local; }

bool UdpSocket::Closed() const { return core_->closed; }

Status UdpSocket::Close() {
  Core& c = *core_;
  {
    std::lock_guard l(c.mu);
    if (c.closed) return Status::Ok();
    c.closed = true;
  }
  c.cv.notify_all();
  uint64_t one = 1;
  (void)!::write(c.wake, &one, sizeof one);
  if (c.reader.get_id() == std::this_thread::get_id()) {
    // Dropped from inside a handler: the reader closes the socket on its way out.
    c.detached = true;
    c.reader.detach();
  } else {
    c.reader.join();
    c.closeFds();
  }
  std::shared_ptr<PacketHandler> h;
  {
    std::lock_guard l(c.mu);
    h = c.handler.lock();
  }
  if (h) h->SocketClosed();
  return Status::Ok();
}

std::shared_ptr<PacketHandler> UdpSocket::Attach(const std::function<std::shared_ptr<PacketHandler>()>& make) {
  std::lock_guard l(core_->mu);
  if (auto h = core_->handler.lock()) return h;
  auto h = make();
  core_->handler = h;
  return h;
}

}  // namespace kelpa::punch
