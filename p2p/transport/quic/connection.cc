/*
 * Runs one QUIC connection on ngtcp2, with GnuTLS for the handshake, and leaves sockets and clocks
 * to the caller. connect or accept builds it; then receive takes datagrams in, handle_timeout
 * drives the timers and flush passes outgoing packets to a sink. ngtcp2 calls the static callbacks
 * from inside those calls: they update the stream records, queue events for poll_event and leave
 * some work to apply_deferred. Writes, reads and resets send nothing themselves, so a flush has to
 * follow. Once closed_ is set, received data stays readable and the only packet still sent is the
 * stored close packet.
 */
#include "p2p/transport/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "p2p/transport/quic/certificate.h"

namespace kovra::p2p::quic {

namespace {

constexpr std::string_view kAlpn = "libp2p";
// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Timestamps and ngtcp2 durations are in nanoseconds: 5,000 ms becomes 5,000,000,000.
std::uint64_t ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Connection ids are raw bytes that may contain zeros, so the length is passed along.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The path only points into the two endpoints, so they must outlive its use. connect and accept
// therefore pass the connection's own copies.
ngtcp2_path path_of(const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

Connection* self(void* user) { return static_cast<Connection*>(user); }

}  // namespace

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, kCidLen);
  return cid;
}

Result<std::shared_ptr<TlsContext>> TlsContext::create(const Ed25519Keypair& identity, Config config) {
  auto cert = make_certificate(identity);
  if (!cert.ok()) return cert.error().context("QUIC certificate");
  return create_with(cert->cert_der, cert->key_der, config);
}

// ctx owns the credentials from the allocation on, so a failed import below frees them through the
// destructor.
Result<std::shared_ptr<TlsContext>> TlsContext::create_with(ByteView cert_der, ByteView key_der, Config config) {
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  ctx->config_ = config;
  if (int rc = gnutls_certificate_allocate_credentials(&ctx->cred_); rc < 0) {
    return Error(std::string("TLS credentials: ") + gnutls_strerror(rc));
  }
  const gnutls_datum_t c{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  const gnutls_datum_t k{const_cast<unsigned char*>(key_der.data()), static_cast<unsigned>(key_der.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(ctx->cred_, &c, &k, GNUTLS_X509_FMT_DER); rc < 0) {
    return Error(std::string("TLS certificate: ") + gnutls_strerror(rc));
  }
  return ctx;
}

TlsContext::~TlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// conn_ref_ stores this, and so do ngtcp2 and the TLS session later on, so the object must never
// move. The factories create it on the heap for that reason.
Connection::Connection(std::shared_ptr<TlsContext> tls, bool client, const udp::endpoint& local,
                       const udp::endpoint& remote)
    : tls_(std::move(tls)), client_(client), local_(local), remote_(remote),
      scope_(MemoryScope::root("quic connection")) {
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
  ngtcp2_connection_close_error_default(&ccerr_);
  tx_buf_.resize(tls_->config().max_udp_payload);
}

// The connection holds session_ as its TLS handle and so goes first. Either may be null when a
// factory gave up half-way.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn_; }

// The crypto callbacks come from ngtcp2's GnuTLS helper, the stream and id ones from this class.
// Only a client handles a Retry; only a server handles a client's first Initial.
ngtcp2_callbacks Connection::callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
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
  cb.handshake_completed = &Connection::on_handshake_completed;
  cb.handshake_confirmed = &Connection::on_handshake_confirmed;
  cb.recv_stream_data = &Connection::on_recv_stream_data;
  cb.acked_stream_data_offset = &Connection::on_acked;
  // Fires for streams the peer opens. Our own are entered by open_stream.
  cb.stream_open = &Connection::on_stream_open;
  cb.stream_close = &Connection::on_stream_close;
  cb.stream_reset = &Connection::on_stream_reset;
  cb.stream_stop_sending = &Connection::on_stop_sending;
  cb.extend_max_stream_data = &Connection::on_extend_stream_data;
  cb.rand = &Connection::on_rand;
  cb.get_new_connection_id = &Connection::on_new_cid;
  cb.remove_connection_id = &Connection::on_remove_cid;
  return cb;
}

namespace {

void fill_settings(const Config& c, Timestamp now, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.max_tx_udp_payload_size = c.max_udp_payload;
  s.handshake_timeout = ns(c.handshake_timeout);
  s.max_window = c.connection_window;
  // Stream windows are ours to grow, each only as far as its reservation
  // reaches: ngtcp2 must not widen them on its own.
  s.max_stream_window = 0;
  s.no_pmtud = 0;
  ngtcp2_transport_params_default(&p);
  // Must equal first_window(): admit reserves that much and records it as already granted, because
  // these parameters announce it to the peer.
  const std::uint64_t first = std::min(c.initial_stream_window, c.stream_window);
  p.initial_max_stream_data_bidi_local = first;
  p.initial_max_stream_data_bidi_remote = first;
  p.initial_max_stream_data_uni = first;
  p.initial_max_data = c.connection_window;
  p.initial_max_streams_bidi = c.max_streams;
  // No unidirectional streams: the peer cannot open any.
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(c.idle_timeout);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::connect(std::shared_ptr<TlsContext> tls, const udp::endpoint& local,
                                                        const udp::endpoint& remote,
                                                        std::optional<PeerId> expected_peer, Timestamp now) {
  std::unique_ptr<Connection> c(new Connection(std::move(tls), true, local, remote));
  const Config& config = c->tls_->config();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(config, now, settings, params);
  // A client invents the server's first id as well. Only scid is registered below, since that is
  // the id incoming packets will carry.
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path = path_of(c->local_, c->remote_);
  const ngtcp2_callbacks cb = callbacks(true);
  c->now_ = now;
  if (int rc = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rc != 0) {
    return Error(std::string("QUIC connection: ") + ngtcp2_strerror(rc));
  }
  if (auto st = c->init_tls(std::move(expected_peer)); !st.ok()) return st.error();
  c->add_cid(cid_key(scid.data, scid.datalen));
  return c;
}

// first must be a client's Initial, and it is only inspected here: the caller still has to pass it
// to receive for the handshake to start. original_dcid is set when the client answers a Retry, and
// is the id it used before that Retry.
Result<std::unique_ptr<Connection>> Connection::accept(std::shared_ptr<TlsContext> tls, const udp::endpoint& local,
                                                       const udp::endpoint& remote, ByteView first, Timestamp now,
                                                       std::optional<ngtcp2_cid> original_dcid) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return Error("not a QUIC Initial packet");
  if (hd.version != NGTCP2_PROTO_VER_V1) return Error("QUIC version not supported");
  std::unique_ptr<Connection> c(new Connection(std::move(tls), false, local, remote));
  const Config& config = c->tls_->config();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(config, now, settings, params);
  if (original_dcid) {
    // The client came back after our Retry: it checks both ids, and its
    // token lifts the limit on what we send before its address is proven.
    params.original_dcid = *original_dcid;
    // After a Retry the client addresses the id the Retry gave it, so hd.dcid is that id and not
    // the original one.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path = path_of(c->local_, c->remote_);
  const ngtcp2_callbacks cb = callbacks(false);
  c->now_ = now;
  // Ids swap roles between the ends: the client's source id is the destination of what we send.
  if (int rc = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                      nullptr, c.get());
      rc != 0) {
    return Error(std::string("QUIC connection: ") + ngtcp2_strerror(rc));
  }
  if (auto st = c->init_tls(std::nullopt); !st.ok()) return st.error();
  // Until the client learns our id it keeps addressing the one it chose.
  c->add_cid(cid_key(hd.dcid.data, hd.dcid.datalen));
  c->add_cid(cid_key(scid.data, scid.datalen));
  return c;
}

// Without on_cid_ the id is only recorded in cids_. That is how the first ids are kept, as the
// factories run before their caller holds the connection.
void Connection::add_cid(const std::string& cid) {
  cids_.push_back(cid);
  if (on_cid_) on_cid_(cid, true);
}

// conn_ must exist already, because the TLS session is attached to it at the end. On failure the
// factory drops the connection, and the destructor frees what was set up.
Status Connection::init_tls(std::optional<PeerId> expected_peer) {
  expected_peer_ = std::move(expected_peer);
  const unsigned flags =
      (client_ ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&session_, flags); rc < 0) return Error(std::string("TLS: ") + gnutls_strerror(rc));
  const int rc = client_ ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                         : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (rc != 0) return Error("TLS: cannot configure the QUIC session");
  if (int r = gnutls_priority_set_direct(session_, kPriority, nullptr); r < 0) {
    return Error(std::string("TLS priority: ") + gnutls_strerror(r));
  }
  if (int r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->credentials()); r < 0) {
    return Error(std::string("TLS credentials: ") + gnutls_strerror(r));
  }
  gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // MANDATORY makes the handshake fail when the two ends share no protocol.
  if (int r = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); r < 0) {
    return Error(std::string("TLS ALPN: ") + gnutls_strerror(r));
  }
  // Both ends authenticate: the server asks for the client's certificate.
  if (!client_) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session_, &Connection::on_verify);
  // The ngtcp2 helper and on_verify both read this pointer as an ngtcp2_crypto_conn_ref, so it has
  // to be &conn_ref_ and not this.
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(tls_->config().keep_alive));
  return ok_status();
}

int Connection::on_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self(ref->user_data)->verify_peer(session);
}

// Runs in the middle of the handshake, and any non-zero result aborts it. The reason is kept in
// verify_error_, since the TLS alert alone would not tell the owner what was wrong; receive
// prefers it over the generic text.
int Connection::verify_peer(gnutls_session_t session) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) {
    verify_error_ = "peer must present exactly one certificate";
    return -1;
  }
  auto key = verify_certificate(ByteView(certs[0].data, certs[0].size), std::time(nullptr));
  if (!key.ok()) {
    verify_error_ = key.error().message();
    return -1;
  }
  PeerId id = PeerId::from_public_key(*key);
  // Only connect can set an expected peer. A server accepts any valid host key and learns who it
  // is from peer_.
  if (expected_peer_ && id != *expected_peer_) {
    verify_error_ = "peer id mismatch: expected " + expected_peer_->to_base58() + ", got " + id.to_base58();
    return -1;
  }
  // Set only after all checks, so a filled peer_ means an authenticated peer.
  peer_ = std::move(id);
  peer_key_ = std::move(key).value();
  return 0;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  Connection* c = self(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session_, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
    c->verify_error_ = "peer did not agree on ALPN libp2p";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Holds even if the verify function was never run: no identity, no connection.
  if (!c->peer_ || !c->peer_key_) {
    c->verify_error_ = "peer not authenticated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A client's handshake completes before the server has checked the
  // client's certificate; it counts as connected once the server confirms
  // (HANDSHAKE_DONE).
  if (!c->client_) c->announce();
  return 0;
}

int Connection::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  Connection* c = self(user);
  if (c->client_) c->announce();
  return 0;
}

// established_ makes sure Connected is pushed once, and open_stream refuses to work before it.
void Connection::announce() {
  if (established_ || !peer_ || !peer_key_) return;
  established_ = true;
  push(event::Connected{*peer_, *peer_key_});
}

Connection::Stream* Connection::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Connection::Stream* Connection::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// An id must leave both containers together. Erasing one that is not lingering does no harm.
void Connection::forget(StreamId id) {
  streams_.erase(id);
  std::erase(lingering_, id);
}

// Only released streams have a deadline. Acknowledgements and new send window from the peer push
// it back.
void Connection::progressed(Stream& s) {
  if (s.released) s.linger_until = now_ + ns(tls_->config().stream_linger);
}

void Connection::expire_lingering(Timestamp now) {
  // Due ids are collected first because forget edits lingering_, which the loop is walking.
  std::vector<StreamId> due;
  for (StreamId id : lingering_) {
    const Stream* s = find(id);
    if (s && s->linger_until <= now) due.push_back(id);
  }
  for (StreamId id : due) {
    // Both ways: whatever the peer still holds back, nobody waits for it.
    if (!closed_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
    forget(id);
  }
}

std::uint64_t Connection::first_window() const {
  const Config& c = tls_->config();
  return std::min(c.initial_stream_window, c.stream_window);
}

// Sets aside memory for the whole first window before a stream exists, so that what the peer may
// send at once has room. Returns nothing if the scope refuses; the caller then counts or reports
// it.
std::optional<Connection::Stream> Connection::admit() {
  const std::uint64_t first = first_window();
  MemoryReservation reserved(scope_, tls_->config().stream_window);
  if (!reserved.try_grow(first)) return std::nullopt;
  std::optional<Stream> s(std::in_place);
  s->reserved = std::move(reserved);
  s->window = first;
  s->granted = first;
  return s;
}

void Connection::limit_memory(std::shared_ptr<MemoryScope> scope) {
  scope_ = std::move(scope);
  // Oldest first: streams keep their room in the order they were opened.
  std::vector<StreamId> open;
  for (const auto& entry : streams_) open.push_back(entry.first);
  std::sort(open.begin(), open.end());
  std::vector<StreamId> no_room;
  for (StreamId id : open) {
    Stream& s = streams_.at(id);
    MemoryReservation moved(scope_, tls_->config().stream_window);
    // The same amount is claimed in the new scope before the old reservation is replaced. Streams
    // that do not fit are reset after the loop.
    if (moved.try_grow(s.reserved.size())) {
      s.reserved = std::move(moved);
    } else {
      no_room.push_back(id);
    }
  }
  for (StreamId id : no_room) {
    ++refused_for_memory_;
    stream_reset(id);
  }
}

// Once no more bytes can come, only the unread ones need memory: with 5,000 received and 3,000
// read, the reservation shrinks to 2,000.
void Connection::settle(Stream& s) {
  if (s.fin_received || s.reset_received || s.closed) s.reserved.resize(s.received.size() - s.read_pos);
}

// With a window of 262,144, a reader that leaves at most 65,536 bytes unread gets 524,288 next,
// and so on up to stream_window. If the reservation cannot grow, the window stays as it is.
void Connection::retune(Stream& s) {
  const std::uint64_t unread = s.received.size() - s.read_pos;
  // Counts what the peer may still send plus what has arrived and is unread. Credit once given
  // cannot be taken back, so the window never drops below it.
  const std::uint64_t committed = s.granted - s.consumed;
  const std::uint64_t ceiling = tls_->config().stream_window;
  if (unread <= s.window / 4) {
    // The reader keeps up: the window, not the reader, holds the sender
    // back. Growth is optional and leaves room for others' first windows.
    const std::uint64_t grown = std::min(s.window * 2, ceiling);
    if (grown > s.window && s.reserved.resize(grown, MemoryNeed::kOptional)) s.window = grown;
    return;
  }
  // A slow reader while the scope has nothing to spare: hand back what the
  // peer has not been credited yet, down to the first window.
  if (s.window > first_window() && scope_->available(MemoryNeed::kOptional) == 0) {
    // Halving 1,048,576 with 400,000 committed gives 524,288. The smaller window only means less
    // new credit from now on.
    s.window = std::max({s.window / 2, first_window(), committed});
    s.reserved.resize(s.window);
  }
}

// Called after each read. With a window of 262,144 nothing happens until more than 131,072 bytes
// are consumed. At 131,073 the committed part is 131,071; if retune doubles the window, the peer
// is granted 524,288 - 131,071 = 393,217 more.
void Connection::credit(StreamId id, Stream& s) {
  if (s.fin_received || s.reset_received || s.closed) {
    settle(s);
    return;
  }
  // Credit goes back in batches, once less than half the window is left:
  // the peer hears of it in one MAX_STREAM_DATA.
  const std::uint64_t committed = s.granted - s.consumed;
  if (committed >= s.window / 2) return;
  retune(s);
  const std::uint64_t more = s.window - committed;
  s.granted += more;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, more);
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  Connection* c = self(user);
  auto admitted = c->admit();
  if (!admitted) {
    // Not ours to hold: what arrives on it is dropped and credited back at
    // once, and the peer hears of the refusal once outside the callback.
    ++c->refused_for_memory_;
    c->refused_.push_back(id);
    // Returning 0 keeps the connection alive: a non-zero result from a callback would fail all of
    // it, not just this stream.
    return 0;
  }
  c->streams_.emplace(id, std::move(*admitted));
  c->push(event::StreamOpened{id});
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user, void*) {
  Connection* c = self(user);
  Stream* s = c->find(id);
  if (!s || s->released || s->reset_received) {
    // Nobody reads it: give the window back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // Everything was read, so the buffer starts over and does not grow behind a dead prefix.
  if (s->read_pos > 0 && s->read_pos == s->received.size()) {
    s->received.clear();
    s->read_pos = 0;
  }
  // The connection window is not given back here but in stream_read, so unread data holds the peer
  // back.
  s->received.insert(s->received.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin_received = true;
    settle(*s);
  }
  // Also pushed for a bare FIN without data, so the reader learns of the end.
  c->push(event::StreamReadable{id});
  return 0;
}

// Acknowledgements arrive in stream order. With acked = 1,000, an acknowledgement up to 1,500
// frees 500 bytes: a front chunk with 300 left is dropped and the next one gets front_offset =
// 200.
int Connection::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                         void*) {
  Connection* c = self(user);
  Stream* s = c->find(id);
  if (!s) return 0;
  const std::uint64_t end = offset + len;
  if (end <= s->acked) return 0;
  std::uint64_t n = end - s->acked;
  s->acked = end;
  c->progressed(*s);
  // After stream_reset buffered is 0 while acknowledgements may still come in; min keeps it from
  // wrapping.
  s->buffered -= std::min<std::uint64_t>(n, s->buffered);
  while (n > 0 && !s->chunks.empty()) {
    const std::size_t left = s->chunks.front().size() - s->front_offset;
    if (n >= left) {
      n -= left;
      s->chunks.pop_front();
      s->front_offset = 0;
    } else {
      s->front_offset += static_cast<std::size_t>(n);
      n = 0;
    }
  }
  c->push(event::StreamWritable{id});
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                                void*) {
  Connection* c = self(user);
  // A finished stream of the peer frees one slot of its stream limit. The slot is handed back
  // later by apply_deferred, even when we hold no record of the stream.
  if (!ngtcp2_conn_is_local_stream(conn, id)) ++c->streams_to_extend_;
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = it->second;
  // The owner has already let go, so nobody will release the record later.
  if (s.released) {
    c->forget(id);
    return 0;
  }
  s.closed = true;
  // Closed without a FIN means the data is incomplete, and a reader must see a reset, not an end.
  // Likewise, a write side that never sent its FIN counts as stopped.
  if (!s.fin_received) s.reset_received = true;
  if (!s.fin_sent) s.write_stopped = true;
  settle(s);
  c->push(event::StreamReadable{id});
  c->push(event::StreamWritable{id});
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
  Connection* c = self(user);
  if (Stream* s = c->find(id)) {
    // Bytes that arrived before the reset are kept: stream_read hands them out first and then
    // reports the reset.
    s->reset_received = true;
    settle(*s);
    c->push(event::StreamReadable{id});
  }
  return 0;
}

int Connection::on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Connection* c = self(user);
  if (Stream* s = c->find(id)) {
    s->write_stopped = true;
    // Writing is refused from here on; ngtcp2 is told after the packet has been processed.
    c->stopped_.push_back(id);
    c->push(event::StreamWritable{id});
  }
  return 0;
}

int Connection::on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Connection* c = self(user);
  auto it = std::find(c->blocked_.begin(), c->blocked_.end(), id);
  if (it != c->blocked_.end()) c->blocked_.erase(it);
  if (Stream* s = c->find(id)) c->progressed(*s);
  return 0;
}

int Connection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  Connection* c = self(user);
  cid->datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // Announced through on_cid_, so that datagrams carrying the new id can be matched to this
  // connection.
  c->add_cid(cid_key(cid->data, cid->datalen));
  return 0;
}

int Connection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Connection* c = self(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  auto it = std::find(c->cids_.begin(), c->cids_.end(), key);
  if (it != c->cids_.end()) c->cids_.erase(it);
  if (c->on_cid_) c->on_cid_(key, false);
  return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Carries out what the callbacks queued, once ngtcp2 has returned from reading a packet. The lists
// are emptied so nothing is applied twice.
void Connection::apply_deferred() {
  if (closed_) return;
  if (streams_to_extend_ > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, streams_to_extend_);
    streams_to_extend_ = 0;
  }
  for (StreamId id : stopped_) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
  stopped_.clear();
  for (StreamId id : refused_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
  refused_.clear();
}

void Connection::receive(ByteView datagram, const udp::endpoint& from, Timestamp now) {
  if (closed_) return;
  now_ = now;
  const ngtcp2_path path = path_of(local_, from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  if (rv == 0) {
    apply_deferred();
    return;
  }
  switch (rv) {
    // The peer has closed. Nothing may be sent in answer, so this calls finish and not fail, which
    // would build a close packet.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      std::string why = "closed by peer";
      if (e.reason && e.reasonlen > 0) {
        why += ": " + std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      }
      finish(std::move(why));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      finish("connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      fail(verify_error_.empty() ? "TLS handshake failed" : verify_error_);
      return;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
      fail(verify_error_.empty() ? std::string("QUIC: ") + ngtcp2_strerror(rv) : verify_error_);
  }
}

// The largest timestamp means no timer is needed. Linger deadlines are unknown to ngtcp2 and have
// to be merged in, or they would pass unnoticed on a quiet connection.
Timestamp Connection::expiry() const {
  if (closed_) return std::numeric_limits<Timestamp>::max();
  Timestamp at = ngtcp2_conn_get_expiry(conn_);
  for (StreamId id : lingering_) {
    if (const Stream* s = find(id)) at = std::min(at, s->linger_until);
  }
  return at;
}

void Connection::handle_timeout(Timestamp now) {
  if (closed_) return;
  now_ = now;
  expire_lingering(now);
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  // Both time-outs end silently: finish stores no packet for the peer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish("idle timeout");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish("handshake timed out");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
    fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
  }
}

// Closes with a message to the peer, described by ccerr_, which the caller fills in first. The
// packet must be written before finish sets closed_, and is copied because tx_buf_ is shared with
// ordinary sending. The next flush sends it.
void Connection::fail(const std::string& reason) {
  if (closed_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(),
                                                              &ccerr_, now_);
    if (n > 0) close_packet_.assign(tx_buf_.begin(), tx_buf_.begin() + n);
  }
  finish(reason);
}

// The first reason wins; later calls do nothing. Streams are marked but not erased, so their
// owners can still read what has arrived and then release them.
void Connection::finish(std::string reason) {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    if (!s.fin_received) s.reset_received = true;
    s.write_stopped = true;
    s.closed = true;
    settle(s);
  }
  push(event::Closed{std::move(reason)});
}

void Connection::close(std::uint64_t code, std::string reason) {
  if (closed_) return;
  // ccerr_ keeps a pointer to the text of reason, which stays valid because fail writes the packet
  // before this function returns.
  ngtcp2_connection_close_error_set_application_error(
      &ccerr_, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  fail(reason.empty() ? "closed locally" : reason);
}

std::optional<Event> Connection::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// acked + buffered is the offset just past the last byte handed in. With acked = 1,000, buffered =
// 600 and unsent_from = 1,400, 200 bytes wait. A queued FIN counts even without data.
bool Connection::has_unsent(const Stream& s) const {
  if (s.write_stopped) return false;
  return s.unsent_from < s.acked + s.buffered || (s.fin_queued && !s.fin_sent);
}

void Connection::flush(Timestamp now, const Sink& sink) {
  // Comes before the closed_ check, because a failed connection still has this one packet to send,
  // once.
  if (!close_packet_.empty() && !close_sent_) {
    close_sent_ = true;
    sink(close_packet_, remote_);
    return;
  }
  if (closed_) return;
  now_ = now;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // One call sends about this much and at least one full datagram. What is left stays in sendable_
  // for the next flush.
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), tx_buf_.size());
  std::size_t sent = 0;
  // Streams blocked in an earlier flush get a fresh try, as their window may have grown.
  blocked_.clear();
  constexpr std::size_t kMaxVecs = 16;
  ngtcp2_vec vecs[kMaxVecs];
  for (;;) {
    // The next stream with something to send that flow control lets out.
    Stream* s = nullptr;
    StreamId sid = -1;
    // Bounds the search to one turn around the queue, or it would spin when every stream is
    // blocked. sid then stays -1, and ngtcp2 writes only its own frames or finishes the packet it
    // has begun.
    std::size_t tries = sendable_.size();
    while (tries-- > 0 && !sendable_.empty()) {
      const StreamId id = sendable_.front();
      Stream* cand = find(id);
      if (!cand || cand->closed || !has_unsent(*cand)) {
        sendable_.pop_front();
        if (cand) cand->queued = false;
        continue;
      }
      if (std::find(blocked_.begin(), blocked_.end(), id) != blocked_.end()) {
        sendable_.pop_front();
        sendable_.push_back(id);
        continue;
      }
      s = cand;
      sid = id;
      break;
    }
    std::size_t nvec = 0;
    // MORE lets ngtcp2 keep a packet open, so small pieces of several streams share one datagram.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      // Stream offset of the front chunk's first byte. With acked = 500 and front_offset = 200 it
      // is 300; if the chunk has 1,000 bytes and unsent_from is 900, skip is 600 and the last 400
      // bytes go out.
      std::uint64_t pos = s->acked - s->front_offset;
      for (std::size_t i = 0; i < s->chunks.size() && nvec < kMaxVecs; ++i) {
        const Bytes& chunk = s->chunks[i];
        const std::uint64_t start = pos;
        pos += chunk.size();
        if (pos <= s->unsent_from) continue;
        const std::size_t skip = s->unsent_from > start ? static_cast<std::size_t>(s->unsent_from - start) : 0;
        vecs[nvec].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
        vecs[nvec].len = chunk.size() - skip;
        ++nvec;
      }
      // pos reaches the end of the data only if every chunk fitted into vecs. When more than 16
      // are waiting it stops short, and the FIN waits for a later round.
      if (s->fin_queued && pos == s->acked + s->buffered) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 if no stream frame was written; 0 is a frame without data, such as a bare FIN.
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(),
                                                     &datalen, flags, sid, nvec ? vecs : nullptr, nvec, now);
    if (s && datalen > 0 && std::find(drained_.begin(), drained_.end(), sid) == drained_.end()) {
      drained_.push_back(sid);
    }
    // Must come before the error checks: with WRITE_MORE the bytes are already in the open packet
    // although n is negative, and they would otherwise be sent twice.
    if (s && datalen >= 0) {
      s->unsent_from += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->unsent_from == s->acked + s->buffered) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked_.push_back(sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // has_unsent is false from now on, so the next round takes the stream off the queue.
        if (s) s->write_stopped = true;
        continue;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, static_cast<int>(n), nullptr, 0);
      fail(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n)));
      if (!close_packet_.empty() && !close_sent_) {
        close_sent_ = true;
        sink(close_packet_, remote_);
      }
      return;
    }
    if (s && !sendable_.empty() && sendable_.front() == sid) {
      // Take turns: the next packet starts with another stream.
      sendable_.pop_front();
      if (has_unsent(*s)) {
        sendable_.push_back(sid);
      } else {
        s->queued = false;
      }
    }
    // Nothing left to send, or congestion control holds it back.
    if (n == 0) break;
    sink(ByteView(tx_buf_.data(), static_cast<std::size_t>(n)), remote_);
    sent += static_cast<std::size_t>(n);
    if (sent >= quantum) break;
  }
  // Tells ngtcp2 when this burst left, which it uses to pace the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  // At most one event per stream and flush, pushed after the stream records have settled.
  for (StreamId id : drained_) push(event::StreamWritable{id});
  drained_.clear();
}

// queued mirrors membership in sendable_, so a stream is never listed twice and cannot get extra
// turns.
void Connection::queue(StreamId id, Stream& s) {
  if (!s.queued) {
    s.queued = true;
    sendable_.push_back(id);
  }
}

Result<StreamId> Connection::open_stream() {
  if (closed_) return Error("connection closed");
  if (!established_) return Error("connection not established");
  if (ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return Error("stream limit reached");
  // Memory comes first: if it is refused, ngtcp2 has not opened anything. If opening fails
  // instead, the reservation goes away with admitted.
  auto admitted = admit();
  if (!admitted) return Error("no memory for the stream's receive window");
  StreamId id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Error("stream limit reached");
  if (rv != 0) return Error(std::string("open stream: ") + ngtcp2_strerror(rv));
  streams_.emplace(id, std::move(*admitted));
  return id;
}

// Copies data and accepts any amount; a caller that wants a limit can watch stream_buffered. The
// copy is held until the peer acknowledges it, for retransmission.
Status Connection::stream_write(StreamId id, ByteView data) {
  Stream* s = find(id);
  if (!s) return Error("no such stream");
  if (s->write_stopped || s->closed) return Error("stream reset");
  if (s->fin_queued) return Error("stream closed for writing");
  if (data.empty()) return ok_status();
  s->chunks.emplace_back(data.begin(), data.end());
  s->buffered += data.size();
  queue(id, *s);
  return ok_status();
}

Status Connection::stream_close_write(StreamId id) {
  Stream* s = find(id);
  if (!s) return Error("no such stream");
  if (s->write_stopped || s->closed) return Error("stream reset");
  s->fin_queued = true;
  queue(id, *s);
  return ok_status();
}

// Drops both directions and their memory, but keeps the record, so later reads and writes report
// the reset until stream_release.
void Connection::stream_reset(StreamId id) {
  Stream* s = find(id);
  if (!s) return;
  if (!s->closed && !closed_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
  s->reset_received = true;
  s->write_stopped = true;
  s->chunks.clear();
  s->buffered = 0;
  s->received.clear();
  s->read_pos = 0;
  s->reserved.reset();
}

// Returns the number of bytes copied, 0 at the peer's FIN, and an error after a reset or when
// nothing is there yet. Buffered bytes always come before either. out should not be empty, since 0
// would then not mean the end.
Result<std::size_t> Connection::stream_read(StreamId id, std::span<std::uint8_t> out) {
  Stream* s = find(id);
  if (!s) return Error("no such stream");
  if (s->read_pos < s->received.size()) {
    const std::size_t n = std::min(out.size(), s->received.size() - s->read_pos);
    std::memcpy(out.data(), s->received.data() + s->read_pos, n);
    s->read_pos += n;
    if (s->read_pos == s->received.size()) {
      // A drained stream does not keep a burst's storage: the connection
      // window bounds what waits unread, not what every stream once held.
      if (s->received.capacity() > kKeptReceiveBuffer) {
        Bytes().swap(s->received);
      } else {
        s->received.clear();
      }
      s->read_pos = 0;
    } else if (s->read_pos >= (1u << 20) && s->read_pos * 2 >= s->received.size()) {
      // Moves the unread rest to the front only when at least 1 MiB is read and that is at least
      // half: at 1,200,000 of 2,000,000, 800,000 bytes move. This keeps the copying small compared
      // with what was read.
      s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(s->read_pos));
      s->read_pos = 0;
    }
    s->consumed += n;
    if (closed_) {
      settle(*s);
    } else {
      // Connection credit goes back with each read, stream credit in batches through credit.
      ngtcp2_conn_extend_max_offset(conn_, n);
      credit(id, *s);
    }
    return n;
  }
  if (s->reset_received) return Error("stream reset");
  if (s->fin_received) return std::size_t{0};
  return Error("nothing to read yet");
}

// True whenever a read would not answer "nothing to read yet". An unknown stream counts too, so a
// waiting reader wakes up and gets the error.
bool Connection::stream_readable(StreamId id) const {
  const Stream* s = find(id);
  return !s || s->read_pos < s->received.size() || s->reset_received || s->fin_received;
}

bool Connection::stream_is_reset(StreamId id) const {
  const Stream* s = find(id);
  return !s || s->reset_received;
}

// Counts bytes sent but not yet acknowledged as well; stream_unsent leaves those out.
std::size_t Connection::stream_buffered(StreamId id) const {
  const Stream* s = find(id);
  return s ? static_cast<std::size_t>(s->buffered) : 0;
}

std::size_t Connection::stream_unsent(StreamId id) const {
  const Stream* s = find(id);
  if (!s || s->unsent_from >= s->acked + s->buffered) return 0;
  return static_cast<std::size_t>(s->acked + s->buffered - s->unsent_from);
}

bool Connection::stream_write_closed(StreamId id) const {
  const Stream* s = find(id);
  return !s || s->write_stopped || s->closed;
}

// Both the stream's and the connection's window must let a byte through, so the smaller one
// decides.
std::uint64_t Connection::stream_send_credit(StreamId id) const {
  if (closed_ || !find(id)) return 0;
  return std::min(ngtcp2_conn_get_max_stream_data_left(conn_, id), ngtcp2_conn_get_max_data_left(conn_));
}

// The owner is done with the stream and must not use its id again. A closed one is forgotten at
// once; an open one lingers until on_stream_close or its deadline removes it.
void Connection::stream_release(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.closed || closed_) {
    forget(id);
    return;
  }
  if (s.released) return;
  s.released = true;
  s.received.clear();
  s.read_pos = 0;
  // What still arrives is dropped as it comes: nothing is held for it.
  s.reserved.reset();
  s.linger_until = now_ + ns(tls_->config().stream_linger);
  lingering_.push_back(id);
  if (!s.fin_queued) {
    // Unfinished output: the peer must not take it for a complete message.
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
  }
  // A finished stream stays until its data is acknowledged and the peer
  // ends its side; what still arrives is dropped. No STOP_SENDING: some
  // peers abandon the whole stream on it, and with it the answer we sent.
}

}  // namespace kovra::p2p::quic
