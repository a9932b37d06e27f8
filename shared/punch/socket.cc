#include "shared/punch/socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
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
constexpr int kSocketBuffer = 8 << 20;
// The kernel takes at most this many segments in one send.
constexpr size_t kMaxSegments = 64;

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
  std::atomic<bool> gso{false};  // sends may carry UDP_SEGMENT
  bool gro = false;              // receives may be coalesced; set before the reader starts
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
    alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    Status first;
    size_t part = 0;         // datagrams of d[0] already sent one by one
    bool splitHead = false;  // d[0] goes out one by one (its run was refused)
    while (n > 0) {
      const bool segmented = gso.load(std::memory_order_relaxed);
      // Each message: a whole segmented entry, or one datagram of one.
      size_t k = 0, used = 0, at = part;
      while (k < kBatch && used < n) {
        const OutDatagram& o = d[used];
        size_t seg = o.segment && o.segment < o.len ? o.segment : o.len;
        msgs[k] = mmsghdr{};
        to[k] = o.to.Sockaddr();
        msgs[k].msg_hdr.msg_name = &to[k];
        msgs[k].msg_hdr.msg_namelen = sizeof to[k];
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        if (segmented && seg < o.len && !(used == 0 && splitHead)) {
          iov[k] = iovec{const_cast<void*>(o.data), o.len};
          msgs[k].msg_hdr.msg_control = ctrl[k];
          msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k];
          cmsghdr* cm = CMSG_FIRSTHDR(&msgs[k].msg_hdr);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t sz = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(cm), &sz, sizeof sz);
          used++;
        } else {
          size_t off = at * seg;
          iov[k] = iovec{const_cast<uint8_t*>(static_cast<const uint8_t*>(o.data)) + off, std::min(seg, o.len - off)};
          if (off + seg >= o.len) {
            used++;
            at = 0;
          } else {
            at++;
          }
        }
        k++;
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(k), 0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && msgs[0].msg_hdr.msg_control && errno == EIO) {
          // This path cannot segment (no checksum offload on the device):
          // from now on every datagram goes out on its own.
          gso = false;
          continue;
        }
        if (sent < 0 && msgs[0].msg_hdr.msg_control && (errno == EINVAL || errno == EMSGSIZE)) {
          // This run only (its datagrams are larger than the route takes
          // whole, as a path MTU probe can be; kernels answer either
          // error): one by one.
          splitHead = true;
          continue;
        }
        // The first datagram was refused: report it, and go on with the rest.
        if (first.ok()) first = Status::Error(opError("write", std::strerror(errno)));
        sent = 1;
      }
      // Step over what went out.
      for (int i = 0; i < sent; i++) {
        const OutDatagram& o = d[0];
        size_t seg = o.segment && o.segment < o.len ? o.segment : o.len;
        if (msgs[i].msg_hdr.msg_control || (part + 1) * seg >= o.len) {
          d++;
          n--;
          part = 0;
          splitHead = false;
        } else {
          part++;
        }
      }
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
    // Coalesced receives need room for a whole train of segments.
    const size_t kBatch = gro ? 16 : 32;
    const size_t kSize = gro ? 65536 : 4096;  // larger datagrams arrive cut, and fail every check
    std::vector<uint8_t> bufs(kBatch * kSize);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<sockaddr_in> from(kBatch);
    struct Ctrl {
      alignas(cmsghdr) char b[CMSG_SPACE(sizeof(int))];
    };
    std::vector<Ctrl> ctrl(kBatch);
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    std::vector<InDatagram> batch;
    batch.reserve(kBatch * kMaxSegments);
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
          if (gro) {
            msgs[i].msg_hdr.msg_control = ctrl[i].b;
            msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i].b;
          }
        }
        int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
        if (n < 0) {
          if (errno == EINTR || errno == ECONNREFUSED) continue;
          break;  // EAGAIN: drained
        }
        batch.clear();
        for (int i = 0; i < n; i++) {
          if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in) || from[i].sin_family != AF_INET) continue;
          const uint8_t* p = bufs.data() + i * kSize;
          size_t len = msgs[i].msg_len;
          size_t seg = len;
          for (cmsghdr* cm = gro ? CMSG_FIRSTHDR(&msgs[i].msg_hdr) : nullptr; cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int v = 0;
              std::memcpy(&v, CMSG_DATA(cm), sizeof v);
              if (v > 0) seg = static_cast<size_t>(v);
            }
          }
          Addr a = Addr::FromSockaddr(from[i]);
          for (size_t off = 0; off < len; off += seg) batch.push_back(InDatagram{p + off, std::min(seg, len - off), a});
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
  // Never fragment: a datagram larger than the path must fail rather than
  // arrive in pieces, or QUIC's path MTU probes succeed on links that cannot
  // carry them, and every later datagram of that size is refused.
  int pmtu = IP_PMTUDISC_DO;
  ::setsockopt(core->fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  int bufsize = kSocketBuffer;
  ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  // Segmentation offload where the kernel has it (Linux 4.18 and 5.0 on).
  int zero = 0, one = 1;
  core->gso = ::setsockopt(core->fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
  core->gro = ::setsockopt(core->fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake < 0) return Status::Error(std::string("listen udp: eventfd: ") + std::strerror(errno));
  core->reader = std::thread([core] { core->run(); });
  return UdpSocketPtr(new UdpSocket(core));
}

UdpSocket::~UdpSocket() { (void)Close(); }  // nobody left to tell

Status UdpSocket::SendTo(const void* data, size_t len, const Addr& to) { return core_->send(data, len, to); }

Status UdpSocket::SendMany(const OutDatagram* d, size_t n) { return core_->sendMany(d, n); }

bool UdpSocket::Offload() const { return core_->gso && core_->gro; }

void UdpSocket::DisableOffload() {
  core_->gso = false;
  std::shared_lock l(core_->fdMu);
  int zero = 0;
  if (core_->fd >= 0) ::setsockopt(core_->fd, SOL_UDP, UDP_GRO, &zero, sizeof zero);
}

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
