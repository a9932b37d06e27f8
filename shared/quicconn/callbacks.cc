/*
 * Binds ngtcp2's event callbacks to a Connection. Each callback recovers the Connection from the
 * user pointer ngtcp2 was given, updates its id, handshake or stream state, and wakes threads
 * waiting on it. Connection ids that ngtcp2 creates or retires are mirrored into the endpoint's id
 * map, so incoming datagrams keep routing to this connection. Only the first bidirectional stream
 * is tracked, and most events on other streams change nothing. The crypto hooks come straight from
 * ngtcp2's crypto helper, and make picks the client-only or server-only initial hooks.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "shared/quicconn/connection.h"
#include "shared/quicconn/tls.h"

namespace kelpa::quicconn {

struct Callbacks {
  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  // The TLS session finds its ngtcp2 connection through this: attachTls points ref->user_data back
  // at the Connection.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fillRandom(dest, len); }

  // The new id and its stateless reset token are random. Registering the id lets packets addressed
  // to it reach this connection until removeCid or reap drops it.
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

  // A negotiated ALPN that differs from the one the connection was made with fails the handshake.
  // The callback failure code makes ngtcp2 report an error, while err keeps the readable reason.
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

  // Adopts the first bidirectional stream ngtcp2 reports as the connection's only stream. The
  // check on c.stream < 0 makes later streams change nothing.
  static int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
    Connection& c = of(user);
    if (c.stream < 0 && ngtcp2_is_bidi_stream(id)) {
      c.stream = id;
      c.ep->streamArrived(c);
    }
    return 0;
  }

  // Data on any other stream is dropped without a wake. A FIN is recorded in rxFin even when it
  // arrives with zero bytes.
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user, void*) {
    Connection& c = of(user);
    if (id != c.stream) return 0;
    if (len > 0) c.received(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.rxFin = true;
    c.wake();
    return 0;
  }

  // offset + len is the end of the acknowledged range; for example offset 65536 and len 1000 give
  // 66536. acked keeps the highest end seen and frees full send chunks lying wholly below it.
  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream) {
      c.acked(offset + len);
      c.wake();
    }
    return 0;
  }

  // Only the first stream error is kept, so a later close cannot overwrite the reset reason.
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream && c.rxErr.ok()) c.rxErr = Status(Code::kUnavailable, "stream reset by peer (" + hex(code) + ")");
    c.wake();
    return 0;
  }

  // A close that comes before any FIN is an error for readers, while a close after a FIN ends the
  // stream cleanly.
  static int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream) {
      c.streamClosed = true;
      if (!c.rxFin && c.rxErr.ok()) c.rxErr = Status(Code::kUnavailable, "stream closed by peer");
    }
    c.wake();
    return 0;
  }

  // Called when the peer allows more bidirectional streams. The wake lets Connect retry a stream
  // open that failed with NGTCP2_ERR_STREAM_ID_BLOCKED.
  static int extendStreams(ngtcp2_conn*, uint64_t, void* user) {
    of(user).wake();
    return 0;
  }

  // The client needs client_initial and recv_retry, and the server needs recv_client_initial. All
  // other callbacks are shared.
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

ngtcp2_callbacks MakeCallbacks(bool server) { return Callbacks::make(server); }
ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref) { return Callbacks::getConn(ref); }

}  // namespace kelpa::quicconn
