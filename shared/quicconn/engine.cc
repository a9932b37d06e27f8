#include "shared/quicconn/engine.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "shared/quicconn/tls.h"

namespace kelpa::quicconn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kCidLen = 18;
constexpr uint64_t kStreamWindow = 8 << 20;
constexpr uint64_t kConnWindow = 16 << 20;
// Written but not yet acknowledged bytes a connection may hold.
constexpr uint64_t kSendBuffer = 8 << 20;
constexpr size_t kChunk = 64 << 10;
constexpr ngtcp2_duration kKeepAlive = 15 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kIdle = 60 * NGTCP2_SECONDS;
// A server-side connection that opens no stream within this is closed.
constexpr auto kFirstStreamLimit = 60s;
// How long Close lets written data be acknowledged before closing.
constexpr auto kCloseLinger = 2s;
// Connections that completed no stream yet; more are not admitted.
constexpr size_t kMaxPending = 128;

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

TimePoint fromTs(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void fillRandom(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string cidKey(const ngtcp2_cid& c) { return cidKey(c.data, c.datalen); }

Status ctxErr(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (dl && Clock::now() >= *dl) return Status(Code::kDeadlineExceeded, "context deadline exceeded");
  return Status(Code::kCanceled, "context canceled");
}

Status closedErr() { return Status(Code::kUnavailable, "use of closed connection"); }
Status timeoutErr() { return Status(Code::kDeadlineExceeded, "i/o timeout"); }

Status exposed(const Status& why) { return Status(why.code(), "quicconn: " + why.message()); }

// Runs f when the scope ends: declared before a lock, after the lock is released.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { kActive, kClosing, kDraining, kDead };
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
  };

  ~Connection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // Appends to the send buffer. Chunks never move, since ngtcp2 keeps
  // pointers into them until the bytes are acknowledged.
  void append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (tx.empty() || tx.back().len == kChunk) {
        tx.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[kChunk]), 0});  // no zeroing
      }
      Chunk& c = tx.back();
      size_t k = std::min(n, kChunk - c.len);
      std::memcpy(c.data.get() + c.len, p, k);
      c.len += k;
      txEnd += k;
      p += k;
      n -= k;
    }
  }

  size_t pendingVecs(ngtcp2_vec* v, size_t max) {
    size_t n = 0;
    uint64_t off = txBase;
    for (Chunk& c : tx) {
      if (n == max) break;
      if (txSent < off + c.len) {
        size_t start = static_cast<size_t>(std::max(txSent, off) - off);
        v[n].base = c.data.get() + start;
        v[n].len = c.len - start;
        n++;
      }
      off += c.len;
    }
    return n;
  }

  // Waiting and waking under the endpoint lock; nobody is woken when
  // nobody waits, which is the common case while data streams in.
  void wake() {
    if (waiters > 0) cv.notify_all();
  }
  void wait(std::unique_lock<std::mutex>& l, TimePoint until = TimePoint{}) {
    waiters++;
    if (until == TimePoint{}) {
      cv.wait(l);
    } else {
      cv.wait_until(l, until);
    }
    waiters--;
  }

  void acked(uint64_t end) {
    txAcked = std::max(txAcked, end);
    while (!tx.empty() && txBase + tx.front().len <= txAcked && tx.front().len == kChunk) {
      txBase += tx.front().len;
      tx.pop_front();
    }
  }

  Endpoint* ep = nullptr;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<TlsCredentials> creds;
  std::string alpn;
  punch::Addr remote;
  sockaddr_in localSa{};
  sockaddr_in remoteSa{};
  std::vector<std::string> cids;
  std::condition_variable cv;
  int waiters = 0;

  State state = State::kActive;
  Status err;  // why the connection ended
  bool peerClosedClean = false;
  bool localClosed = false;
  bool handshakeDone = false;
  bool accepted = false;
  int64_t stream = -1;
  bool streamClosed = false;
  TimePoint created = Clock::now();

  std::deque<std::vector<uint8_t>> rx;
  size_t rxOff = 0;  // into rx.front()
  size_t rxBytes = 0;
  bool rxFin = false;
  Status rxErr;

  std::deque<Chunk> tx;
  uint64_t txBase = 0;  // stream offset of tx.front()
  uint64_t txEnd = 0;
  uint64_t txSent = 0;
  uint64_t txAcked = 0;

  TimePoint readDl{};
  TimePoint writeDl{};

  std::vector<uint8_t> closePkt;
  uint64_t closeHits = 0;
  TimePoint reapAt{};
};

using State = Connection::State;

// ngtcp2 callbacks; they run inside ngtcp2 calls made under the endpoint lock.
struct Callbacks {
  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fillRandom(dest, len); }

  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    fillRandom(cid->data, cidlen);
    cid->datalen = cidlen;
    fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Connection& c = of(user);
    c.ep->registerCid(c, cidKey(*cid));
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Connection& c = of(user);
    c.ep->unregisterCid(c, cidKey(*cid));
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    Connection& c = of(user);
    if (SelectedAlpn(c.tls) != c.alpn) {
      c.err = Status(Code::kUnavailable, "peer does not speak " + c.alpn);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshakeDone = true;
    c.wake();
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
    Connection& c = of(user);
    if (c.stream < 0 && ngtcp2_is_bidi_stream(id)) {
      c.stream = id;
      c.ep->streamArrived(c);
    }
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
    Connection& c = of(user);
    if (id != c.stream) return 0;
    if (len > 0) {
      c.rx.emplace_back(data, data + len);
      c.rxBytes += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.rxFin = true;
    c.wake();
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream) {
      c.acked(offset + len);
      c.wake();
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream && c.rxErr.ok()) c.rxErr = Status(Code::kUnavailable, "stream reset by peer (" + hex(code) + ")");
    c.wake();
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream) {
      c.streamClosed = true;
      if (!c.rxFin && c.rxErr.ok()) c.rxErr = Status(Code::kUnavailable, "stream closed by peer");
    }
    c.wake();
    return 0;
  }

  static int extendStreams(ngtcp2_conn*, uint64_t, void* user) {
    of(user).wake();
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newCid;
    cb.remove_connection_id = removeCid;
    cb.handshake_completed = handshakeCompleted;
    cb.stream_open = streamOpen;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_reset = streamReset;
    cb.stream_close = streamClose;
    cb.extend_max_local_streams_bidi = extendStreams;
    return cb;
  }
};

Result<std::shared_ptr<Endpoint>> Endpoint::For(const punch::UdpSocketPtr& sock) {
  if (sock->Closed()) return Status(Code::kFailedPrecondition, "quicconn: socket is closed");
  auto h = sock->Attach([&] { return std::shared_ptr<punch::PacketHandler>(new Endpoint(sock)); });
  auto ep = std::dynamic_pointer_cast<Endpoint>(h);
  if (!ep) return Status(Code::kFailedPrecondition, "quicconn: socket is taken by another transport");
  return ep;
}

Endpoint::Endpoint(punch::UdpSocketPtr sock) : sock_(std::move(sock)), local_(sock_->LocalAddr()) {
  timer_ = std::thread([this] { timerLoop(); });
}

Endpoint::~Endpoint() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  timerCv_.notify_all();
  timer_.join();
  // Break the connection <-> id map references.
  byCid_.clear();
  conns_.clear();
}

std::shared_ptr<Connection> Endpoint::newConnection(bool server, const punch::Addr& peer) {
  auto c = std::make_shared<Connection>();
  c->ep = this;
  c->server = server;
  c->remote = peer;
  c->localSa = local_.Sockaddr();
  c->remoteSa = peer.Sockaddr();
  return c;
}

namespace {

void defaults(ngtcp2_settings& s, ngtcp2_transport_params& p, bool server) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_data = kConnWindow;
  // The dialer opens the one stream; nobody opens another.
  p.initial_max_streams_bidi = server ? 1 : 0;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = kIdle;
}

ngtcp2_path pathOf(sockaddr_in& local, sockaddr_in& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  p.local.addrlen = sizeof local;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  p.remote.addrlen = sizeof remote;
  return p;
}

void randomCid(ngtcp2_cid& cid) {
  cid.datalen = kCidLen;
  fillRandom(cid.data, kCidLen);
}

// Finishes a connection whose ngtcp2 object exists: TLS session and
// keep-alive.
Status attachTls(Connection& c, const std::shared_ptr<TlsCredentials>& creds, const std::string& alpn) {
  auto s = creds->NewSession(alpn);
  if (!s.ok()) return s.status();
  c.creds = creds;
  c.alpn = alpn;
  c.tls = *s;
  c.ref.get_conn = Callbacks::getConn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, kKeepAlive);
  return Status::Ok();
}

}  // namespace

void Endpoint::registerCid(Connection& c, const std::string& key) {
  byCid_[key] = c.shared_from_this();
  c.cids.push_back(key);
}

void Endpoint::unregisterCid(Connection& c, const std::string& key) {
  auto it = byCid_.find(key);
  if (it != byCid_.end() && it->second.get() == &c) byCid_.erase(it);
  c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), key), c.cids.end());
}

void Endpoint::streamArrived(Connection& c) {
  if (!c.server || !listening_) return;
  acceptQ_.push_back(c.shared_from_this());
  acceptCv_.notify_all();
}

void Endpoint::HandlePackets(const punch::InDatagram* d, size_t n) {
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < n; i++) handleLocked(d[i].data, d[i].len, d[i].from);
    // One flush per connection and batch: acknowledgements and replies
    // for the whole batch go out together.
    for (auto& c : touched_) {
      flush(*c);
      armTimer(*c);
    }
    touched_.clear();
  }
  sendPending();
}

void Endpoint::SocketClosed() {
  std::lock_guard l(mu_);
  auto list = conns_;
  for (auto& c : list) {
    if (c->err.ok()) c->err = Status(Code::kUnavailable, "socket closed");
    reap(*c);
  }
  listening_ = false;
  acceptQ_.clear();
  acceptCv_.notify_all();
  out_.clear();
  outBytes_.clear();
}

void Endpoint::queue(const uint8_t* data, size_t len, const punch::Addr& to) {
  out_.push_back(Out{outBytes_.size(), len, to});
  outBytes_.insert(outBytes_.end(), data, data + len);
}

void Endpoint::sendPending() {
  std::lock_guard s(sendMu_);
  {
    std::lock_guard l(mu_);
    if (out_.empty()) return;
    // The buffers trade places, so both keep their capacity.
    sendBytes_.swap(outBytes_);
    sendOut_.swap(out_);
  }
  sendList_.clear();
  for (const Out& o : sendOut_) sendList_.push_back(punch::OutDatagram{sendBytes_.data() + o.off, o.len, o.to});
  (void)sock_->SendMany(sendList_.data(), sendList_.size());
  sendBytes_.clear();
  sendOut_.clear();
}

void Endpoint::handleLocked(const uint8_t* data, size_t len, const punch::Addr& from) {
  if (stop_) return;
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;  // not QUIC we speak
  auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != byCid_.end()) {
    std::shared_ptr<Connection> c = it->second;
    feed(*c, data, len, from);
    return;
  }
  // Only a client's first Initial can start a connection; anything else
  // (a punch datagram, a packet of a connection long gone) is dropped.
  if (!listening_ || !(data[0] & 0x80)) return;
  size_t pending = std::count_if(conns_.begin(), conns_.end(),
                                 [](const auto& c) { return c->server && !c->accepted && c->state == State::kActive; });
  if (pending >= kMaxPending) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;

  auto c = newConnection(true, from);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  defaults(s, p, true);
  p.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  randomCid(scid);
  ngtcp2_path path = pathOf(c->localSa, c->remoteSa);
  ngtcp2_callbacks cb = Callbacks::make(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    return;
  }
  if (!attachTls(*c, serverTls_, listenAlpn_).ok()) return;
  conns_.push_back(c);
  registerCid(*c, cidKey(scid));
  registerCid(*c, cidKey(hd.dcid));
  feed(*c, data, len, from);
}

void Endpoint::feed(Connection& c, const uint8_t* data, size_t len, const punch::Addr& from) {
  if (c.state == State::kClosing) {
    // Answer a peer that keeps sending with our close, ever more rarely.
    c.closeHits++;
    if (!c.closePkt.empty() && (c.closeHits & (c.closeHits - 1)) == 0) {
      queue(c.closePkt.data(), c.closePkt.size(), c.remote);
    }
    return;
  }
  if (c.state != State::kActive) return;
  sockaddr_in fromSa = from.Sockaddr();
  ngtcp2_path path = pathOf(c.localSa, fromSa);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, nowTs());
  if (rv != 0) {
    onError(c, rv);
    return;
  }
  auto self = c.shared_from_this();
  if (std::find(touched_.begin(), touched_.end(), self) == touched_.end()) touched_.push_back(self);
}

void Endpoint::flush(Connection& c) {
  if (c.state != State::kActive) return;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = nowTs();
  size_t maxPkts = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(c.conn) / 1200);
  size_t sent = 0;
  bool streamBlocked = false;
  for (;;) {
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    if (!streamBlocked && c.stream >= 0 && c.txSent < c.txEnd) {
      nvec = c.pendingVecs(vec, 16);
      sid = c.stream;
    }
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &ndata,
                                               NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vec, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        c.txSent += static_cast<uint64_t>(ndata);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        streamBlocked = true;
        continue;
      }
      onError(c, static_cast<int>(n));
      return;
    }
    if (ndata > 0) c.txSent += static_cast<uint64_t>(ndata);
    if (n == 0) break;
    punch::Addr to = c.remote;
    if (ps.path.remote.addrlen == sizeof(sockaddr_in)) {
      to = punch::Addr::FromSockaddr(*reinterpret_cast<const sockaddr_in*>(ps.path.remote.addr));
    }
    queue(buf, static_cast<size_t>(n), to);
    if (++sent >= maxPkts) break;  // the pacing timer sends the rest
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

void Endpoint::onError(Connection& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(c.conn, &cc);
      std::string reason = cc.reason ? std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen) : "";
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        c.peerClosedClean = cc.error_code == 0;
        c.err = Status(Code::kUnavailable, "connection closed by peer" +
                                               (cc.error_code ? " (application error " + hex(cc.error_code) + ")" : ""));
      } else if (cc.error_code >= 0x100 && cc.error_code < 0x200) {
        c.err = Status(Code::kUnavailable, "handshake refused by peer (TLS alert " +
                                               std::to_string(cc.error_code - 0x100) + ")");
      } else {
        c.err = Status(Code::kUnavailable, "connection closed by peer (transport error " + hex(cc.error_code) +
                                               (reason.empty() ? "" : ": " + reason) + ")");
      }
      c.state = State::kDraining;
      c.reapAt = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
      c.wake();
      armTimer(c);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      if (c.err.ok()) c.err = Status(Code::kUnavailable, "idle timeout: no recent network activity");
      reap(c);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      if (c.err.ok()) c.err = Status(Code::kDeadlineExceeded, "handshake timeout");
      reap(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      if (c.err.ok()) c.err = Status(Code::kUnavailable, "connection dropped");
      reap(c);
      return;
    case NGTCP2_ERR_CRYPTO:
      closeWith(c, false, 0, rv, Status(Code::kUnavailable, "handshake failed"));
      return;
    default:
      closeWith(c, false, 0, rv, Status(Code::kUnavailable, std::string("transport: ") + ngtcp2_strerror(rv)));
      return;
  }
}

void Endpoint::closeWith(Connection& c, bool application, uint64_t code, int liberr, Status why) {
  if (c.state != State::kActive) return;
  if (c.err.ok()) c.err = std::move(why);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (application) {
    ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  }
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  if (n <= 0) {
    reap(c);
    return;
  }
  c.closePkt.assign(buf, buf + n);
  queue(buf, static_cast<size_t>(n), c.remote);
  c.state = State::kClosing;
  c.reapAt = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
  c.wake();
  armTimer(c);
}

void Endpoint::reap(Connection& c) {
  auto self = c.shared_from_this();  // the maps may hold the last references
  for (const std::string& key : c.cids) {
    auto it = byCid_.find(key);
    if (it != byCid_.end() && it->second.get() == &c) byCid_.erase(it);
  }
  c.cids.clear();
  conns_.erase(std::remove(conns_.begin(), conns_.end(), self), conns_.end());
  acceptQ_.erase(std::remove(acceptQ_.begin(), acceptQ_.end(), self), acceptQ_.end());
  if (c.err.ok()) c.err = closedErr();
  c.state = State::kDead;
  c.wake();
}

TimePoint Endpoint::expiry(Connection& c) {
  switch (c.state) {
    case State::kClosing:
    case State::kDraining:
      return c.reapAt;
    case State::kDead:
      return TimePoint::max();
    case State::kActive:
      break;
  }
  TimePoint t = fromTs(ngtcp2_conn_get_expiry(c.conn));
  if (c.server && c.stream < 0) t = std::min(t, c.created + kFirstStreamLimit);
  return t;
}

void Endpoint::onTimer(Connection& c, TimePoint now) {
  if (c.state == State::kClosing || c.state == State::kDraining) {
    if (now >= c.reapAt) reap(c);
    return;
  }
  if (c.state != State::kActive) return;
  if (c.server && c.stream < 0 && now >= c.created + kFirstStreamLimit) {
    closeWith(c, true, 0, 0, Status(Code::kDeadlineExceeded, "no stream opened in time"));
    return;
  }
  if (fromTs(ngtcp2_conn_get_expiry(c.conn)) <= now) {
    int rv = ngtcp2_conn_handle_expiry(c.conn, nowTs());
    if (rv != 0) {
      onError(c, rv);
      return;
    }
  }
  flush(c);
}

void Endpoint::armTimer(Connection& c) {
  if (expiry(c) < timerAt_) timerCv_.notify_one();
}

void Endpoint::timerLoop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    TimePoint now = Clock::now();
    TimePoint next = TimePoint::max();
    auto list = conns_;
    for (auto& c : list) {
      TimePoint t = expiry(*c);
      if (t <= now) {
        onTimer(*c, now);
        t = expiry(*c);
        if (t <= now) t = now + 50us;
      }
      next = std::min(next, t);
    }
    if (!out_.empty()) {
      l.unlock();
      sendPending();
      l.lock();
      continue;
    }
    timerAt_ = next;
    if (next == TimePoint::max()) {
      timerCv_.wait(l);
    } else {
      timerCv_.wait_until(l, next);
    }
  }
}

Result<std::shared_ptr<Connection>> Endpoint::Connect(const Context& ctx, const punch::Addr& peer,
                                                      const std::string& alpn) {
  auto fail = [&](const Status& why) {
    return Status(why.code(), "quicconn: dial " + peer.String() + ": " + why.message());
  };
  std::shared_ptr<Connection> c;
  {
    std::lock_guard l(mu_);
    if (!clientTls_) {
      auto t = TlsCredentials::Client();
      if (!t.ok()) return t.status();
      clientTls_ = *t;
    }
    c = newConnection(false, peer);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    defaults(s, p, false);
    ngtcp2_cid scid, dcid;
    randomCid(scid);
    randomCid(dcid);
    ngtcp2_path path = pathOf(c->localSa, c->remoteSa);
    ngtcp2_callbacks cb = Callbacks::make(false);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
    if (rv != 0) return fail(Status(Code::kInternal, ngtcp2_strerror(rv)));
    if (Status st = attachTls(*c, clientTls_, alpn); !st.ok()) return st;
    conns_.push_back(c);
    registerCid(*c, cidKey(scid));
    flush(*c);
    armTimer(*c);
  }
  sendPending();
  std::weak_ptr<Connection> wc = c;
  std::weak_ptr<Endpoint> we = weak_from_this();
  ctx.OnDone([wc, we] {
    auto e = we.lock();
    auto cc = wc.lock();
    if (!e || !cc) return;
    std::lock_guard l(e->mu_);
    cc->wake();
  });

  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  auto giveUp = [&](const Status& why) {
    closeWith(*c, true, 0, 0, why);
    return fail(c->err.ok() ? why : c->err);
  };
  for (;;) {
    if (c->state != State::kActive) return fail(c->err);
    if (ctx.Done()) return giveUp(ctxErr(ctx));
    if (c->handshakeDone) {
      int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
      if (rv == 0) {
        c->stream = sid;
        return c;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return giveUp(Status(Code::kInternal, ngtcp2_strerror(rv)));
    }
    c->wait(l);
  }
}

Status Endpoint::Listen(const Context& ctx, const std::string& alpn) {
  auto creds = TlsCredentials::ThrowawayServer();
  if (!creds.ok()) return creds.status();
  {
    std::lock_guard l(mu_);
    if (listening_) return Status(Code::kAlreadyExists, "quicconn: socket already has a listener");
    listening_ = true;
    listenAlpn_ = alpn;
    serverTls_ = *creds;
  }
  std::weak_ptr<Endpoint> we = weak_from_this();
  ctx.OnDone([we] {
    if (auto e = we.lock()) {
      std::lock_guard l(e->mu_);
      e->acceptCv_.notify_all();
    }
  });
  return Status::Ok();
}

Result<std::shared_ptr<Connection>> Endpoint::Accept(const Context& ctx) {
  std::unique_lock l(mu_);
  for (;;) {
    if (ctx.Done() || !listening_) return Status(Code::kCanceled, "quicconn: listener closed");
    while (!acceptQ_.empty()) {
      std::shared_ptr<Connection> c = acceptQ_.front();
      acceptQ_.pop_front();
      if (c->state == State::kActive || c->rxBytes > 0) {
        c->accepted = true;
        return c;
      }
    }
    acceptCv_.wait(l);
  }
}

void Endpoint::StopListening() {
  Defer send{[this] { sendPending(); }};
  std::lock_guard l(mu_);
  listening_ = false;
  serverTls_.reset();
  acceptQ_.clear();
  auto list = conns_;
  for (auto& c : list) {
    if (c->server && !c->accepted) closeWith(*c, true, 0, 0, Status(Code::kCanceled, "listener closed"));
  }
  acceptCv_.notify_all();
}

Result<size_t> Endpoint::Read(Connection& c, void* buf, size_t len) {
  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  for (;;) {
    if (c.localClosed) return exposed(closedErr());
    if (c.readDl != TimePoint{} && Clock::now() >= c.readDl) return exposed(timeoutErr());
    if (c.rxBytes > 0) {
      size_t n = 0;
      auto* out = static_cast<uint8_t*>(buf);
      while (n < len && !c.rx.empty()) {
        std::vector<uint8_t>& front = c.rx.front();
        size_t k = std::min(len - n, front.size() - c.rxOff);
        std::memcpy(out + n, front.data() + c.rxOff, k);
        n += k;
        c.rxOff += k;
        if (c.rxOff == front.size()) {
          c.rx.pop_front();
          c.rxOff = 0;
        }
      }
      c.rxBytes -= n;
      if (c.state == State::kActive) {
        // Give the peer back the window the reader freed.
        ngtcp2_conn_extend_max_stream_offset(c.conn, c.stream, n);
        ngtcp2_conn_extend_max_offset(c.conn, n);
        flush(c);
        armTimer(c);
      }
      return n;
    }
    if (c.rxFin) return Status::Eof();
    if (!c.rxErr.ok()) return exposed(c.rxErr);
    if (c.state != State::kActive) {
      if (c.peerClosedClean) return Status::Eof();
      return exposed(c.err);
    }
    c.wait(l, c.readDl);
  }
}

Result<size_t> Endpoint::Write(Connection& c, const void* buf, size_t len) {
  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    if (c.localClosed) return exposed(closedErr());
    if (c.state != State::kActive) return exposed(c.err);
    if (c.streamClosed) return exposed(Status(Code::kUnavailable, "stream closed by peer"));
    if (c.writeDl != TimePoint{} && Clock::now() >= c.writeDl) return exposed(timeoutErr());
    uint64_t held = c.txEnd - c.txAcked;
    if (held < kSendBuffer) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(len - done, kSendBuffer - held));
      c.append(in + done, k);
      done += k;
      flush(c);
      armTimer(c);
      continue;
    }
    l.unlock();
    sendPending();
    l.lock();
    if (c.localClosed || c.state != State::kActive || c.txEnd - c.txAcked < kSendBuffer) continue;
    c.wait(l, c.writeDl);
  }
  return len;
}

void Endpoint::SetReadDeadline(Connection& c, TimePoint t) {
  std::lock_guard l(mu_);
  c.readDl = t;
  c.wake();
}

void Endpoint::SetWriteDeadline(Connection& c, TimePoint t) {
  std::lock_guard l(mu_);
  c.writeDl = t;
  c.wake();
}

void Endpoint::Close(Connection& c) {
  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  if (c.localClosed) return;
  c.localClosed = true;
  c.wake();
  auto until = Clock::now() + kCloseLinger;
  while (c.state == State::kActive && !c.streamClosed && c.txAcked < c.txEnd && Clock::now() < until) {
    c.wait(l, until);
  }
  closeWith(c, true, 0, 0, closedErr());
}

std::string Endpoint::RemoteAddr(const Connection& c) const { return c.remote.String(); }

}  // namespace kelpa::quicconn
