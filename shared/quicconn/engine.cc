/*
 * Runs every QUIC connection of one UDP socket under the single lock mu_. A received batch enters
 * through HandlePackets and is routed by destination connection id to feed; handleLocked starts a
 * new server connection for an unknown client Initial, and each touched connection is then flushed
 * once. Datagrams are built under mu_ into outBytes_ and out_, and sendPending sends them under
 * sendMu_ only after mu_ is released. A background thread in timerLoop handles ngtcp2 timers, the
 * closing and draining periods and the first-stream limit, and armTimer wakes it when a
 * connection's expiry moves earlier. A connection ends through closeWith, through onError when the
 * peer closes, or through reap, which unlinks it from every map.
 */
#include "shared/quicconn/engine.h"

#include "shared/quicconn/connection.h"
#include "shared/quicconn/tls.h"

namespace kelpa::quicconn {

// A socket that already carries a handler returns that handler, and the cast fails when it is not
// an Endpoint.
Result<std::shared_ptr<Endpoint>> Endpoint::For(const punch::UdpSocketPtr& sock) {
  if (sock->Closed()) return Status(Code::kFailedPrecondition, "quicconn: socket is closed");
  auto h = sock->Attach([&] { return std::shared_ptr<punch::PacketHandler>(new Endpoint(sock)); });
  auto ep = std::dynamic_pointer_cast<Endpoint>(h);
  if (!ep) return Status(Code::kFailedPrecondition, "quicconn: socket is taken by another transport");
  return ep;
}

Endpoint::Endpoint(punch::UdpSocketPtr sock) : sock_(std::move(sock)), local_(sock_->LocalAddr()) {
  // The timer thread starts at once and uses this, so the destructor must stop and join it before
  // any member goes away.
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

// pathOf later takes pointers to localSa and remoteSa, so both addresses are stored in the
// Connection itself.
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
  // initial_ts uses the same steady-clock nanoseconds that nowTs supplies for every later call.
  s.initial_ts = nowTs();
  // Punched paths are home links, where datagrams also get lost without
  // any congestion: BBR keeps its rate through such loss, where loss-based
  // control (CUBIC, ngtcp2's default) backs off at each one.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // Windows start at the initial values and grow with a fast reader, for
  // links with a large bandwidth-delay product.
  s.max_stream_window = kMaxStreamWindow;
  s.max_window = kMaxConnWindow;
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
  // The session's pointer is &c.ref, and ref.get_conn is ConnOfRef, so TLS callbacks can reach the
  // ngtcp2 connection.
  auto s = creds->NewSession(alpn);
  if (!s.ok()) return s.status();
  c.creds = creds;
  c.alpn = alpn;
  c.tls = *s;
  c.ref.get_conn = ConnOfRef;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, kKeepAlive);
  return Status::Ok();
}

}  // namespace

// byCid_ holds a strong reference, so a registered connection stays alive until its ids are
// removed. c.cids lists those ids for reap.
void Endpoint::registerCid(Connection& c, const std::string& key) {
  byCid_[key] = c.shared_from_this();
  c.cids.push_back(key);
}

void Endpoint::unregisterCid(Connection& c, const std::string& key) {
  // The map entry is erased only when it still points at c, so an entry now pointing at another
  // connection stays.
  auto it = byCid_.find(key);
  if (it != byCid_.end() && it->second.get() == &c) byCid_.erase(it);
  c.cids.erase(std::remove(c.cids.begin(), c.cids.end(), key), c.cids.end());
}

void Endpoint::streamArrived(Connection& c) {
  // Only server connections are queued, and only while listening, so a client's own stream never
  // reaches the accept queue.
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
  // Datagrams made during the batch are sent only after mu_ is released.
  sendPending();
}

void Endpoint::SocketClosed() {
  std::lock_guard l(mu_);
  // The loop walks a copy because reap erases from conns_. Pending output is dropped afterwards,
  // since the socket can no longer send.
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
  std::memcpy(reserveOut(len), data, len);
  commitOut(len, to);
}

uint8_t* Endpoint::reserveOut(size_t cap) { return outBytes_.room(cap); }

void Endpoint::commitOut(size_t len, const punch::Addr& to) {
  size_t off = outBytes_.size();
  outBytes_.commit(len);
  // Example: three 1200-byte datagrams to one address followed by a 700-byte one merge into one
  // Out with len 4300 and seg 1200. A further 1200-byte datagram starts a new Out, because 4300 %
  // 1200 is not 0.
  if (!out_.empty()) {
    Out& last = out_.back();
    // A run ends with its first shorter datagram, and at what one send takes.
    if (last.to == to && last.off + last.len == off && last.len % last.seg == 0 && len <= last.seg &&
        last.len / last.seg < kMaxSegments && last.len + len <= kMaxSegmentedBytes) {
      last.len += len;
      return;
    }
  }
  out_.push_back(Out{off, len, to, len});
}

void Endpoint::sendPending() {
  // sendMu_ makes senders take turns, so batches leave in the order they were made. The swap lets
  // new datagrams be built under mu_ while this batch is sent.
  std::lock_guard s(sendMu_);
  {
    std::lock_guard l(mu_);
    if (out_.empty()) return;
    // The buffers trade places, so both keep their capacity.
    sendBytes_.swap(outBytes_);
    sendOut_.swap(out_);
  }
  sendList_.clear();
  for (const Out& o : sendOut_) sendList_.push_back(punch::OutDatagram{sendBytes_.data() + o.off, o.len, o.to, o.seg});
  (void)sock_->SendMany(sendList_.data(), sendList_.size());
  sendBytes_.clear();
  sendOut_.clear();
}

void Endpoint::handleLocked(const uint8_t* data, size_t len, const punch::Addr& from) {
  if (stop_) return;
  ngtcp2_version_cid vc{};
  // kCidLen is passed because short headers carry no destination id length, and this endpoint's
  // ids are always that long.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;  // not QUIC we speak
  // Known ids, including a client's original destination id, route straight to feed.
  auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != byCid_.end()) {
    std::shared_ptr<Connection> c = it->second;
    feed(*c, data, len, from);
    return;
  }
  // Only a client's first Initial can start a connection; anything else
  // (a punch datagram, a packet of a connection long gone) is dropped.
  if (!listening_ || !(data[0] & 0x80)) return;
  // Counts server connections that are still active and not yet accepted. At kMaxPending, new
  // Initials are dropped without any reply.
  size_t pending = std::count_if(conns_.begin(), conns_.end(),
                                 [](const auto& c) { return c->server && !c->accepted && c->state == State::kActive; });
  if (pending >= kMaxPending) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;

  auto c = newConnection(true, from);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  defaults(s, p, true);
  // original_dcid echoes the destination id the client chose, as QUIC's transport parameters
  // require of a server.
  p.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  randomCid(scid);
  ngtcp2_path path = pathOf(c->localSa, c->remoteSa);
  ngtcp2_callbacks cb = MakeCallbacks(true);
  // On failure here or in attachTls, the Connection is dropped before it is listed or registered,
  // and its destructor frees what was made.
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    return;
  }
  if (!attachTls(*c, serverTls_, listenAlpn_).ok()) return;
  conns_.push_back(c);
  registerCid(*c, cidKey(scid));
  // Both the server's own id and the client's original destination id route here, since the client
  // keeps using the latter until it learns the new one.
  registerCid(*c, cidKey(hd.dcid));
  feed(*c, data, len, from);
}

void Endpoint::feed(Connection& c, const uint8_t* data, size_t len, const punch::Addr& from) {
  // Resends the stored close on the 1st, 2nd, 4th, 8th and later power-of-two hit, because only
  // those make closeHits & (closeHits - 1) zero.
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
  // Each connection is added once per batch, and HandlePackets flushes it after every datagram of
  // the batch has been read.
  if (std::find(touched_.begin(), touched_.end(), self) == touched_.end()) touched_.push_back(self);
}

void Endpoint::flush(Connection& c) {
  if (c.state != State::kActive) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = nowTs();
  // At least one segmented send's worth: waking the pacing timer for less
  // costs more than the burst, and under load the wake comes late.
  size_t maxPkts = std::max<size_t>(kMaxSegments, ngtcp2_conn_get_send_quantum(c.conn) / 1200);
  size_t sent = 0;
  bool streamBlocked = false;
  for (;;) {
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    // Stream data is offered only while unsent bytes remain. After a blocked or shut stream, the
    // loop goes on writing control frames without stream data.
    if (!streamBlocked && c.stream >= 0 && c.txSent < c.txEnd) {
      nvec = c.pendingVecs(vec, 16);
      sid = c.stream;
    }
    ngtcp2_ssize ndata = -1;
    // Each attempt reserves a whole datagram, but only commitOut makes it count, so a write of
    // nothing leaves no bytes behind.
    uint8_t* buf = reserveOut(kMaxDatagram);
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, kMaxDatagram, &ndata,
                                               NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vec, nvec, ts);
    if (n < 0) {
      // The packet still has room and ndata stream bytes were packed into it. Because nothing was
      // committed, reserveOut returns the same spot and ngtcp2 continues the packet there.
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
    // txSent moves past what went into the packet, so the next pendingVecs starts after it.
    if (ndata > 0) c.txSent += static_cast<uint64_t>(ndata);
    if (n == 0) break;
    punch::Addr to = c.remote;
    // The packet's path may name a different remote than c.remote, and an IPv4 address from ngtcp2
    // takes precedence.
    if (ps.path.remote.addrlen == sizeof(sockaddr_in)) {
      to = punch::Addr::FromSockaddr(*reinterpret_cast<const sockaddr_in*>(ps.path.remote.addr));
    }
    commitOut(static_cast<size_t>(n), to);
    if (++sent >= maxPkts) break;  // the pacing timer sends the rest
  }
  // Records the send time that ngtcp2 uses to pace the next burst.
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

void Endpoint::onError(Connection& c, int rv) {
  switch (rv) {
    // A close was already written for this connection, so there is nothing more to do.
    case NGTCP2_ERR_CLOSING:
      return;
    // The peer closed the connection: its reason becomes err, and the connection drains for three
    // PTOs, sending nothing, before reap.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(c.conn, &cc);
      std::string reason = cc.reason ? std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen) : "";
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        // Only application error 0 counts as a clean close by the peer.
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
    // Idle close, handshake timeout and dropped connections are reaped at once, and no close
    // packet is sent.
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
  // Only the first reason is kept in err. For a crypto failure, the TLS alert that ngtcp2 holds is
  // sent as the close code.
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
  // When no close packet can be written, the connection is reaped at once. Otherwise closePkt is
  // kept for feed to repeat, and the connection stays in kClosing for three PTOs.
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
  // Only entries that still point at c are erased. Other holders of the shared_ptr see kDead and
  // err, and waiters are woken.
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
  // A server connection that has no stream yet also expires at its first-stream limit, whichever
  // time comes first.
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
  // ngtcp2 timers are handled only when due, and flush then sends their output together with any
  // paced data.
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
  // Wakes the timer thread only when this expiry comes before the time the thread sleeps until.
  // Callers hold mu_, which guards timerAt_.
  if (expiry(c) < timerAt_) timerCv_.notify_one();
}

void Endpoint::timerLoop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    TimePoint now = Clock::now();
    TimePoint next = TimePoint::max();
    // The loop walks a copy because onTimer may reap and erase from conns_.
    auto list = conns_;
    for (auto& c : list) {
      TimePoint t = expiry(*c);
      if (t <= now) {
        onTimer(*c, now);
        t = expiry(*c);
        // An expiry still due after handling is moved 50 microseconds ahead, so the loop cannot
        // spin on it.
        if (t <= now) t = now + 50us;
      }
      next = std::min(next, t);
    }
    // Output made by the timers is sent with mu_ released, and then the pass repeats before the
    // thread sleeps.
    if (!out_.empty()) {
      l.unlock();
      sendPending();
      l.lock();
      continue;
    }
    // timerAt_ tells armTimer how long this thread will sleep.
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
    // Client credentials are made once per endpoint and reused by every later Connect.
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
    ngtcp2_callbacks cb = MakeCallbacks(false);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
    if (rv != 0) return fail(Status(Code::kInternal, ngtcp2_strerror(rv)));
    if (Status st = attachTls(*c, clientTls_, alpn); !st.ok()) return st;
    conns_.push_back(c);
    registerCid(*c, cidKey(scid));
    // flush writes the first Initial, which goes out in sendPending after mu_ is released.
    flush(*c);
    armTimer(*c);
  }
  sendPending();
  std::weak_ptr<Connection> wc = c;
  std::weak_ptr<Endpoint> we = weak_from_this();
  // The callback wakes the wait below when ctx ends. It holds only weak pointers, so it keeps
  // neither the endpoint nor the connection alive.
  uint64_t wakeId = ctx.AddCallback([wc, we] {
    auto e = we.lock();
    auto cc = wc.lock();
    if (!e || !cc) return;
    std::lock_guard l(e->mu_);
    cc->wake();
  });
  // The Defers are declared before the lock, so they run after the lock is released: the final
  // sendPending first, then removal of the callback.
  Defer forget{[&] { ctx.RemoveCallback(wakeId); }};

  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  // Closes with application error 0 and reports the connection's own error when one was already
  // set.
  auto giveUp = [&](const Status& why) {
    closeWith(*c, true, 0, 0, why);
    return fail(c->err.ok() ? why : c->err);
  };
  for (;;) {
    if (c->state != State::kActive) return fail(c->err);
    if (ctx.Done()) return giveUp(ContextError(ctx));
    // NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream allowance has not arrived yet, and
    // extendStreams wakes this loop when it does.
    if (c->handshakeDone) {
      int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
      if (rv == 0) {
        c->stream = sid;
        return c;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return giveUp(Status(Code::kInternal, ngtcp2_strerror(rv)));
    }
    // Woken by the ngtcp2 callbacks, by reap and by the context callback.
    c->wait(l);
  }
}

Status Endpoint::Listen(const Context& ctx, const std::string& alpn) {
  // Fresh server credentials are made for each Listen before the lock is taken, and a second
  // Listen fails while one is active.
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
  // When ctx ends, Accept is woken so that it can see ctx.Done().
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
    if (ctx.Done() || !listening_) return closedErr();
    while (!acceptQ_.empty()) {
      std::shared_ptr<Connection> c = acceptQ_.front();
      acceptQ_.pop_front();
      // A connection that died after its stream arrived is still returned while it holds unread
      // bytes; any other dead one is skipped.
      if (c->state == State::kActive || c->rxBytes > 0) {
        c->accepted = true;
        return c;
      }
    }
    acceptCv_.wait(l);
  }
}

void Endpoint::StopListening() {
  // Unaccepted server connections are closed with application error 0, and their close packets go
  // out through the Defer after mu_ is released.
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

}  // namespace kelpa::quicconn
