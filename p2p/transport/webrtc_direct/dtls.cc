/*
 * Runs DTLS 1.2 through OpenSSL without touching a socket. DtlsContext holds the certificate and
 * settings that sessions share, and each DtlsSession joins its SSL object to its own queues
 * through a custom BIO. feed() queues a datagram and calls drive(), which advances the handshake
 * and then reads records into received_; what OpenSSL writes goes to outbound_ or straight to the
 * sink. The peer is accepted by certificate fingerprint, recorded during the handshake. Closed and
 * failed are final states, after which feeding, timeouts and sending have no effect on the
 * connection.
 */
#include "p2p/transport/webrtc_direct/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace kovra::p2p::webrtc_direct {

// What OpenSSL's callbacks need of a session's private state.
struct DtlsAccess {
  static std::deque<Bytes>& inbound(DtlsSession* s) { return s->inbound_; }
  static std::vector<Bytes>& outbound(DtlsSession* s) { return s->outbound_; }
  static const std::function<void(ByteView)>& sink(DtlsSession* s) { return s->datagram_sink_; }
  static const std::optional<Fingerprint>& expected(DtlsSession* s) { return s->expected_; }
  static void set_remote(DtlsSession* s, const Fingerprint& fp) { s->remote_fp_ = fp; }
};

namespace {

// Handshake messages are fragmented to this size so a flight crosses
// paths whose MTU is well below Ethernet's, as WebRTC stacks assume.
constexpr long kLinkMtu = 1200;
// Room for a full 16,384-byte record with space to spare, so one read returns a record whole.
constexpr std::size_t kMaxRecord = 16384 + 2048;

// Empties this thread's OpenSSL error queue, oldest entry first, and joins the entries to the
// given text as "what: first: second". With an empty queue the text comes back alone.
std::string ssl_errors(const char* what) {
  std::string out = what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

// A BIO that hands OpenSSL one whole datagram per read and takes one per
// write, so DTLS record boundaries match UDP datagrams both ways (a memory
// BIO would run datagrams together).
int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<DtlsSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The bytes belong to OpenSSL and are lent for this call only. The sink gets a view of them,
  // while the queue needs its own copy.
  if (const auto& sink = DtlsAccess::sink(s)) {
    sink(ByteView(bytes, static_cast<std::size_t>(len)));
  } else {
    DtlsAccess::outbound(s).emplace_back(bytes, bytes + len);
  }
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* s = static_cast<DtlsSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto& in = DtlsAccess::inbound(s);
  if (in.empty()) {
    // The retry flag makes SSL_get_error() report SSL_ERROR_WANT_READ. Without it, an empty queue
    // would look like a broken transport and drive() would fail the session.
    BIO_set_retry_read(b);
    return -1;
  }
  Bytes d = std::move(in.front());
  in.pop_front();
  // As with a UDP socket, a datagram longer than the buffer loses its tail: it has already left
  // the queue, and the next read starts on the next datagram.
  const int n = std::min(len, static_cast<int>(d.size()));
  std::memcpy(out, d.data(), static_cast<std::size_t>(n));
  return n;
}

// Flush must report success because OpenSSL flushes during the handshake and treats 0 as a
// failure. Other commands get 0, meaning unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kLinkMtu;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_bio() {
  // Built once, on first use, and shared by every session for the life of the process; C++ makes
  // this initialisation thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kovra webrtc datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Replaces chain verification: the certificate is self-signed by design,
// and it is trusted only through its fingerprint.
int check_peer_certificate(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = static_cast<DtlsSession*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert || !s) return 0;
  // A null pointer asks i2d_X509() to allocate the buffer, which then has to be released with
  // OPENSSL_free().
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return 0;
  const Fingerprint fp = fingerprint_of(ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  // Recorded before the comparison, so that after a refusal drive() can see both fingerprints and
  // name the mismatch as the cause. Without an expected value any certificate passes, and the
  // caller has the recorded fingerprint to go by.
  DtlsAccess::set_remote(s, fp);
  const auto& expected = DtlsAccess::expected(s);
  if (expected && *expected != fp) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

Result<std::shared_ptr<DtlsContext>> DtlsContext::create(const Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return Error(ssl_errors("cannot create the DTLS context"));
  // Reads the error queue first and then frees the context, which no DtlsContext owns until the
  // last line of this function.
  auto fail = [&](const char* what) -> Error {
    Error e(ssl_errors(what));
    SSL_CTX_free(ctx);
    return e;
  };
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // With tickets off here and the session cache off below, sessions are not resumed. Each
  // handshake is a full one in which the certificate is presented and its fingerprint checked.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Every suite listed signs with ECDSA, so the certificate must carry an EC key.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305") != 1)
    return fail("cannot set the DTLS ciphers");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return fail("cannot set the DTLS groups");
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert.cert_der.size()), cert.cert_der.data()) != 1)
    return fail("cannot load the WebRTC certificate");
  // d2i_AutoPrivateKey() advances the pointer it is given, so it works on a local copy.
  const unsigned char* kp = cert.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(cert.key_der.size()));
  if (!key) return fail("cannot load the WebRTC certificate key");
  const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
  // The context took its own reference to the key, so ours is dropped whether or not the call
  // succeeded.
  EVP_PKEY_free(key);
  if (key_ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail("WebRTC certificate key does not match");
  // Both sides present certificates: the server asks for the client's.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, check_peer_certificate, nullptr);
  return std::shared_ptr<DtlsContext>(new DtlsContext(ctx, cert.fingerprint));
}

DtlsContext::~DtlsContext() { SSL_CTX_free(ctx_); }

DtlsSession::DtlsSession(std::shared_ptr<DtlsContext> ctx, Role role, std::optional<Fingerprint> expected)
    : ctx_(std::move(ctx)), role_(role), expected_(expected) {}

Result<std::unique_ptr<DtlsSession>> DtlsSession::create(std::shared_ptr<DtlsContext> ctx, Role role,
                                                         std::optional<Fingerprint> expected) {
  std::unique_ptr<DtlsSession> s(new DtlsSession(ctx, role, expected));
  s->ssl_ = SSL_new(ctx->native());
  if (!s->ssl_) return Error(ssl_errors("cannot create a DTLS session"));
  BIO* bio = BIO_new(datagram_bio());
  if (!bio) return Error(ssl_errors("cannot create a DTLS BIO"));
  // The BIO callbacks and the certificate check find the session through these raw pointers. The
  // session therefore lives on the heap and is not copied, and an early return frees the SSL
  // object through its destructor.
  BIO_set_data(bio, s.get());
  SSL_set_bio(s->ssl_, bio, bio);  // one BIO for both directions; SSL owns it
  SSL_set_app_data(s->ssl_, s.get());
  SSL_set_mtu(s->ssl_, kLinkMtu);
  DTLS_set_link_mtu(s->ssl_, kLinkMtu);
  if (role == Role::kClient)
    SSL_set_connect_state(s->ssl_);
  else
    SSL_set_accept_state(s->ssl_);
  return s;
}

DtlsSession::~DtlsSession() {
  // Frees the BIO as well. No close_notify is sent from here; that takes close().
  if (ssl_) SSL_free(ssl_);
}

void DtlsSession::start() {
  if (role_ == Role::kClient && state_ == State::kHandshaking) drive();
}

void DtlsSession::feed(ByteView datagram) {
  if (state_ == State::kClosed || state_ == State::kFailed) return;
  inbound_.emplace_back(datagram.begin(), datagram.end());
  drive();
  inbound_.clear();  // what OpenSSL did not take is a stray we drop
}

void DtlsSession::drive() {
  // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier call
  // could turn a plain "want read" into a failure.
  ERR_clear_error();
  if (state_ == State::kHandshaking) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      if (!remote_fp_) return fail("DTLS peer sent no certificate");
      state_ = State::kOpen;
    } else {
      const int err = SSL_get_error(ssl_, rc);
      // Not a failure: the handshake needs the next datagram. The session stays in kHandshaking
      // until feed() or on_timeout() moves it on.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      if (expected_ && remote_fp_ && *remote_fp_ != *expected_)
        return fail("DTLS certificate does not match the certhash");
      return fail(ssl_errors("DTLS handshake failed"));
    }
  }
  // One scratch buffer for every read: a fresh zeroed record-sized buffer
  // per datagram cost more than the decryption.
  if (read_buf_.size() < kMaxRecord) read_buf_.resize(kMaxRecord);
  // Runs on directly after the handshake completes, so data waiting behind it is not lost when
  // feed() clears the queue. For a datagram with one 3-byte record, the first read returns 3 and
  // the second finds nothing and leaves through SSL_ERROR_WANT_READ.
  while (state_ == State::kOpen) {
    const int n = SSL_read(ssl_, read_buf_.data(), static_cast<int>(read_buf_.size()));
    if (n > 0) {
      received_.emplace_back(read_buf_.begin(), read_buf_.begin() + n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    // The peer sent close_notify, which counts as an orderly end and not as a failure.
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = State::kClosed;
      failure_ = "DTLS peer closed";
      return;
    }
    // A record OpenSSL discards (a forged or stale epoch) can end the read
    // with SSL_ERROR_SYSCALL and nothing queued: there is no system call
    // under our BIO, so that only means the datagram held nothing for us.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return;
    return fail(ssl_errors("DTLS read failed"));
  }
}

// Leaves outbound_ alone, so an alert OpenSSL wrote about the failure can still be collected and
// sent.
void DtlsSession::fail(std::string why) {
  state_ = State::kFailed;
  failure_ = std::move(why);
}

std::optional<std::chrono::milliseconds> DtlsSession::next_timeout() const {
  if (state_ == State::kClosed || state_ == State::kFailed) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // Rounds down to whole milliseconds: 1 s and 500,900 µs gives 1500.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsSession::on_timeout() {
  if (state_ == State::kClosed || state_ == State::kFailed) return;
  ERR_clear_error();
  // Zero means no timer had expired and a positive value that the flight was sent again, so
  // calling too early does no harm. Only a negative result ends the session.
  if (DTLSv1_handle_timeout(ssl_) < 0) fail(ssl_errors("DTLS retransmissions exhausted"));
}

Status DtlsSession::send(ByteView data) {
  if (state_ != State::kOpen) return Error("DTLS session is not open");
  ERR_clear_error();
  const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  // A DTLS record is written whole or not at all, so any other count is final for the session.
  // That includes data above the 16,384-byte record limit, which callers must split themselves.
  if (n != static_cast<int>(data.size())) {
    fail(ssl_errors("DTLS write failed"));
    return Error(failure_);
  }
  return ok_status();
}

void DtlsSession::close() {
  if (state_ == State::kOpen || state_ == State::kHandshaking) {
    ERR_clear_error();
    // The result is ignored, as the session counts as closed either way. Any close_notify goes out
    // through the BIO, so without a sink the caller must still collect take_datagrams()
    // afterwards.
    SSL_shutdown(ssl_);
    state_ = State::kClosed;
    failure_ = "closed";
  }
}

std::vector<Bytes> DtlsSession::take_datagrams() { return std::exchange(outbound_, {}); }
void DtlsSession::set_datagram_sink(std::function<void(ByteView)> sink) {
  datagram_sink_ = std::move(sink);
  // Hands over the backlog before returning, so datagrams queued earlier reach the sink ahead of
  // later ones.
  for (auto& d : std::exchange(outbound_, {})) datagram_sink_(d);
}

std::vector<Bytes> DtlsSession::take_received() { return std::exchange(received_, {}); }

}  // namespace kovra::p2p::webrtc_direct
