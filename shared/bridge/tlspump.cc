#include "shared/bridge/tlspump.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kelpa::bridge {

namespace {

constexpr size_t kChunk = 256 << 10;
// Chunks of TLS output waiting for Send: enough to keep it busy. Smaller
// output than kInline is written by Down itself when Send is idle.
constexpr size_t kQueued = 2;
constexpr size_t kInline = 64 << 10;
// The largest TLS record with its header; handshake messages come in these.
constexpr size_t kRecord = (16 << 10) + 512;

// Left uninitialised: an idle connection then costs only the pages its
// bytes have touched, not its whole buffers.
std::unique_ptr<char[]> Buffer(size_t n) { return std::unique_ptr<char[]>(new char[n]); }
// Room in each socketpair direction, so that a 1 MiB message needs few
// wake-ups of either side.
constexpr int kPlainBuffer = 1 << 20;

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed during handshake";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown TLS failure";
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TlsPump::TlsPump(ConnPtr conn, SSL* ssl) : conn_(std::move(conn)), ssl_(ssl), in_(Buffer(kChunk)) {
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways, owned by ssl_
}

TlsPump::~TlsPump() {
  SSL_free(ssl_);
  if (mine_ >= 0) close(mine_);
  if (wake_ >= 0) close(wake_);
}

BIO_METHOD* TlsPump::Method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelpa tls pump");
    BIO_meth_set_read_ex(bm, BioRead);
    BIO_meth_set_write_ex(bm, BioWrite);
    BIO_meth_set_ctrl(bm, BioCtrl);
    return bm;
  }();
  return m;
}

int TlsPump::BioRead(BIO* b, char* out, size_t n, size_t* got) {
  auto* p = static_cast<TlsPump*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  if (p->in_len_ == 0) {
    BIO_set_retry_read(b);  // "try again", not end of file
    return 0;
  }
  size_t k = std::min(n, p->in_len_);
  std::memcpy(out, p->in_at_, k);
  p->in_at_ += k;
  p->in_len_ -= k;
  *got = k;
  return 1;
}

int TlsPump::BioWrite(BIO* b, const char* in, size_t n, size_t* put) {
  auto* p = static_cast<TlsPump*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  p->out_.append(in, n);
  *put = n;
  return 1;
}

long TlsPump::BioCtrl(BIO* b, int cmd, long, void*) {
  auto* p = static_cast<TlsPump*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(p->in_len_);
    case BIO_CTRL_WPENDING: return static_cast<long>(p->out_.size());
    default: return 0;
  }
}

Result<std::shared_ptr<TlsPump>> TlsPump::New(ConnPtr conn, const tlsutil::Config& cfg) {
  SSL* ssl = SSL_new(cfg.ctx.get());
  if (!ssl) {
    (void)conn->Close();  // the TLS failure is the error to report
    return Status(Code::kInternal, "tls: " + SslErrorText());
  }
  std::shared_ptr<TlsPump> p(new TlsPump(std::move(conn), ssl));
  if (cfg.server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  }
  return p;
}

void TlsPump::TakeOutput(std::string* out) {
  out->clear();
  out->swap(out_);
}

Status TlsPump::Fill(size_t max) {
  size_t left;
  {
    std::lock_guard<std::mutex> l(mu_);
    left = in_len_;
    if (left > 0 && in_at_ != in_.get()) std::memmove(in_.get(), in_at_, left);
    in_at_ = in_.get();
  }
  // TLS takes whole records, each far smaller than the buffer: a full one
  // means it takes nothing more.
  if (left >= kChunk) return Status(Code::kInternal, "tls: input is not taken");
  auto n = conn_->Read(in_.get() + left, std::min(max, kChunk - left));
  if (!n.ok()) return n.status();
  std::lock_guard<std::mutex> l(mu_);
  in_len_ += *n;  // right after whatever is still there
  return Status::Ok();
}

Status TlsPump::Handshake() {
  auto fail = [&](std::string text) { return Status(Code::kUnavailable, "tls handshake: " + text); };
  std::string out;
  for (;;) {
    std::unique_lock<std::mutex> l(mu_);
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    std::string reason = err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL ? SslErrorText() : "";
    TakeOutput(&out);
    Status verdict = tlsutil::VerifyError(ssl_);
    l.unlock();
    if (!verdict.ok() || (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ)) {
      // What TLS produced now is the alert that tells the peer why.
      if (!out.empty()) (void)conn_->Write(out.data(), out.size());  // best effort: the handshake failed anyway
      return fail(verdict.ok() ? reason : verdict.message());
    }
    if (!out.empty()) {
      auto w = conn_->Write(out.data(), out.size());
      if (!w.ok()) return fail(w.status().message());
    }
    if (err == SSL_ERROR_NONE) return Status::Ok();
    // Handshake messages come a record at a time.
    Status got = Fill(kRecord);
    if (!got.ok()) return fail(got.IsEof() ? "connection closed by peer" : got.message());
  }
}

Result<int> TlsPump::OpenPlaintext() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return Status(Code::kResourceExhausted, std::string("socketpair: ") + std::strerror(errno));
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    int err = errno;
    close(sv[0]);
    close(sv[1]);
    return Status(Code::kResourceExhausted, std::string("eventfd: ") + std::strerror(err));
  }
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPlainBuffer, sizeof kPlainBuffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPlainBuffer, sizeof kPlainBuffer);
  }
  mine_ = sv[0];
  // gRPC does not set this itself, and a blocking descriptor hangs its
  // first call.
  fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  return sv[1];
}

void TlsPump::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> l(box_.mu);  // no waiter misses the news
  }
  box_.cv.notify_all();
  {
    std::lock_guard<std::mutex> l(gate_.mu);
  }
  gate_.cv.notify_all();
  if (mine_ >= 0) shutdown(mine_, SHUT_RDWR);
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  (void)conn_->Close();  // stopping: nobody waits for the outcome
}

void TlsPump::Up() {
  auto plain = Buffer(kChunk);
  for (;;) {
    // Drain every record already buffered before waiting on the carrier:
    // bytes left in the read BIO would otherwise wait for the next packet.
    // Records are gathered so that gRPC gets them in few large writes.
    for (;;) {
      size_t have = 0;
      int err = SSL_ERROR_NONE;
      bool output;
      {
        std::lock_guard<std::mutex> l(mu_);
        while (have < kChunk) {
          ERR_clear_error();
          int n = SSL_read(ssl_, plain.get() + have, static_cast<int>(kChunk - have));
          if (n <= 0) {
            err = SSL_get_error(ssl_, n);
            break;
          }
          have += static_cast<size_t>(n);
        }
        output = !out_.empty();  // e.g. a key update reply
      }
      if (output) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(wake_, &one, sizeof one);
      }
      if (have > 0 && !Watch(plain.get(), have)) return Stop();
      for (size_t sent = 0; sent < have;) {
        size_t k = Room(have - sent);
        if (k == 0 || !SendAll(mine_, plain.get() + sent, k)) return Stop();
        sent += k;
      }
      if (err == SSL_ERROR_NONE) continue;  // the buffer filled up
      if (err == SSL_ERROR_WANT_READ) break;
      return Stop();  // close_notify or a broken record
    }
    if (!Fill(kChunk).ok()) return Stop();
  }
}

void TlsPump::Prove() {
  {
    std::lock_guard<std::mutex> l(gate_.mu);
    gate_.proven = true;
  }
  gate_.cv.notify_all();
}

size_t TlsPump::Room(size_t want) {
  if (gate_.limit == 0 || gate_.proven) return want;
  std::unique_lock<std::mutex> l(gate_.mu);
  gate_.cv.wait(l, [&] { return gate_.proven || stopped_ || gate_.passed < gate_.limit; });
  if (stopped_) return 0;
  if (gate_.proven) return want;
  size_t k = std::min(want, gate_.limit - gate_.passed);
  gate_.passed += k;
  return k;
}

bool TlsPump::Watch(const char* p, size_t n) {
  auto& w = watch_;
  if (w.limit <= 0 || w.done) return true;
  while (n > 0) {
    if (w.preface > 0) {
      size_t k = std::min(w.preface, n);
      w.preface -= k;
      p += k;
      n -= k;
    } else if (w.payload > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(w.payload, n));
      w.payload -= k;
      p += k;
      n -= k;
    } else {
      size_t k = std::min<size_t>(9 - w.header.size(), n);
      w.header.append(p, k);
      p += k;
      n -= k;
      if (w.header.size() < 9) break;
      auto byte = [&](int i) { return static_cast<unsigned char>(w.header[static_cast<size_t>(i)]); };
      uint8_t type = byte(3), flags = byte(4);
      w.payload = static_cast<uint64_t>(byte(0)) << 16 | static_cast<uint64_t>(byte(1)) << 8 | byte(2);
      w.header.clear();
      if (type == 4 && (flags & 1)) {  // SETTINGS with ACK: gRPC's own limits hold from here on
        w.done = true;
        return true;
      }
      if (type == 1 && ++w.streams > w.limit) return false;  // HEADERS
    }
  }
  return true;
}

void TlsPump::Down() {
  auto plain = Buffer(kChunk);
  std::string out;  // its room is kept from one chunk to the next
  for (;;) {
    pollfd p[2] = {{mine_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return Stop();
    if (stopped_) return;
    if (p[1].revents) {
      uint64_t v;
      while (read(wake_, &v, sizeof v) > 0) {
      }
    }
    ssize_t n = 0;
    if (p[0].revents) {
      n = recv(mine_, plain.get(), kChunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) n = 0;
      else if (n <= 0) {
        // gRPC closed its end: say goodbye in TLS, then end the carrier.
        std::unique_lock<std::mutex> l(mu_);
        SSL_shutdown(ssl_);
        TakeOutput(&out);
        l.unlock();
        // Best effort: the carrier ends next, after what gRPC wrote before
        // it closed (Send may still hold some of it).
        if (!out.empty()) (void)Post(&out);
        Drained(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        return Stop();
      }
    }
    std::unique_lock<std::mutex> l(mu_);
    if (n > 0 && SSL_write(ssl_, plain.get(), static_cast<int>(n)) <= 0) {
      l.unlock();
      return Stop();
    }
    TakeOutput(&out);
    l.unlock();
    if (!out.empty() && !Post(&out)) return Stop();
  }
}

bool TlsPump::Post(std::string* out) {
  std::unique_lock<std::mutex> l(box_.mu);
  // A call or an answer goes out at once, without a hand-over to Send, when
  // nothing is queued before it.
  if (!sending_ || (out->size() <= kInline && box_.full.empty() && !box_.busy)) {
    l.unlock();
    return conn_->Write(out->data(), out->size()).ok();
  }
  box_.cv.wait(l, [&] { return box_.full.size() < kQueued || stopped_; });
  if (stopped_) return false;
  box_.full.push_back(std::move(*out));
  out->clear();
  if (!box_.spare.empty()) {
    out->swap(box_.spare.back());
    box_.spare.pop_back();
  }
  l.unlock();
  box_.cv.notify_all();
  return true;
}

void TlsPump::Drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(box_.mu);
  box_.cv.wait_until(l, deadline, [&] { return (box_.full.empty() && !box_.busy) || stopped_; });
}

void TlsPump::Send() {
  sending_ = true;
  std::string chunk;
  for (;;) {
    std::unique_lock<std::mutex> l(box_.mu);
    if (chunk.capacity() > 0 && box_.spare.size() < kQueued) {
      chunk.clear();
      box_.spare.push_back(std::move(chunk));
    }
    chunk = std::string();
    box_.busy = false;
    box_.cv.notify_all();
    box_.cv.wait(l, [&] { return !box_.full.empty() || stopped_; });
    if (stopped_) return;
    chunk = std::move(box_.full.front());
    box_.full.pop_front();
    box_.busy = true;
    l.unlock();
    box_.cv.notify_all();  // room for Down
    if (!conn_->Write(chunk.data(), chunk.size()).ok()) return Stop();
  }
}

void TlsPump::Run(std::shared_ptr<ThreadCount> threads) {
  SpawnCounted(threads, [self = shared_from_this()] { self->Down(); });
  Up();
}

void TlsPump::Start(std::shared_ptr<ThreadCount> threads) {
  // Send first: Down writes the carrier itself until Send runs.
  SpawnCounted(threads, [self = shared_from_this()] { self->Send(); });
  SpawnCounted(threads, [self = shared_from_this(), threads] { self->Run(threads); });
}

}  // namespace kelpa::bridge
