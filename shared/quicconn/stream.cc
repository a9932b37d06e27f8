// The stream side of a connection: reads, writes, deadlines and close.
#include "shared/quicconn/connection.h"

namespace kelpa::quicconn {

Result<size_t> Endpoint::Read(Connection& c, void* buf, size_t len) {
  // Defer is declared before the lock, so sendPending runs after the lock is released on every
  // return and sends what this call queued.
  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  for (;;) {
    if (c.localClosed) return closedErr();
    // A zero TimePoint means no deadline. The check comes before data, so an expired deadline
    // fails even when bytes are waiting.
    if (c.readDl != TimePoint{} && Clock::now() >= c.readDl) return exposed(timeoutErr());
    // Buffered bytes are handed out before end of stream or errors, so data the peer sent before
    // FIN or close still reaches the reader.
    if (c.rxBytes > 0) {
      size_t n = c.take(static_cast<uint8_t*>(buf), len);
      // Flow-control credit is returned only while the connection is active, matching the n bytes
      // just taken.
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
    // Sleeps until woken or until the read deadline, then rechecks everything from the top.
    c.wait(l, c.readDl);
  }
}

Result<size_t> Endpoint::Write(Connection& c, const void* buf, size_t len) {
  Defer send{[this] { sendPending(); }};
  std::unique_lock l(mu_);
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    if (c.localClosed) return closedErr();
    if (c.state != State::kActive) return exposed(c.err);
    if (c.streamClosed) return exposed(Status(Code::kUnavailable, "stream closed by peer"));
    if (c.writeDl != TimePoint{} && Clock::now() >= c.writeDl) return exposed(timeoutErr());
    // held counts bytes written but not yet acknowledged. If held is three quarters of
    // kSendBuffer, at most one quarter is copied in this round.
    uint64_t held = c.txEnd - c.txAcked;
    if (held < kSendBuffer) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(len - done, kSendBuffer - held));
      c.append(in + done, k);
      done += k;
      flush(c);
      armTimer(c);
      continue;
    }
    // Sends outside the lock, then rechecks before sleeping, because acknowledgements handled
    // meanwhile may already have freed room.
    l.unlock();
    sendPending();
    l.lock();
    if (c.localClosed || c.state != State::kActive || c.txEnd - c.txAcked < kSendBuffer) continue;
    c.wait(l, c.writeDl);
  }
  // Only a write that queued every byte returns len. A failure part-way returns an error even
  // though earlier chunks were queued.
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
  // Marking the connection closed and waking it first makes blocked reads and writes fail. Close
  // then waits up to kCloseLinger for the peer to acknowledge what was written.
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
