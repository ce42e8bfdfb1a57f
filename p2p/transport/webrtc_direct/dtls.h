#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/transport/webrtc_direct/certificate.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace kovra::p2p::webrtc_direct {

// The OpenSSL context every DTLS session of one node shares: our
// certificate and the DTLS 1.2 settings WebRTC peers expect.
class DtlsContext {
 public:
  static Result<std::shared_ptr<DtlsContext>> create(const Certificate& cert);
  ~DtlsContext();
  DtlsContext(const DtlsContext&) = delete;
  DtlsContext& operator=(const DtlsContext&) = delete;

  const Fingerprint& fingerprint() const { return fingerprint_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  DtlsContext(ssl_ctx_st* ctx, const Fingerprint& fp) : ctx_(ctx), fingerprint_(fp) {}
  ssl_ctx_st* ctx_;
  Fingerprint fingerprint_;
};

// One DTLS 1.2 association over an unreliable datagram path, with no I/O
// of its own: the caller feeds received datagrams, calls on_timeout() at
// next_timeout(), and sends what take_datagrams() returns, each as one UDP
// datagram. The peer's certificate is self-signed; what authenticates it
// is its SHA-256 fingerprint, which the dialer knows from the certhash of
// the address it dials and the listener records for the Noise prologue.
class DtlsSession {
 public:
  enum class Role { kClient, kServer };
  enum class State { kHandshaking, kOpen, kClosed, kFailed };

  // expected: the fingerprint the peer's certificate must have; a
  // mismatch fails the handshake with a bad_certificate alert.
  static Result<std::unique_ptr<DtlsSession>> create(std::shared_ptr<DtlsContext> ctx, Role role,
                                                     std::optional<Fingerprint> expected);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // The client sends its first flight; the server waits for it.
  void start();
  void feed(ByteView datagram);
  // Time left until on_timeout() must run; none when nothing is pending.
  std::optional<std::chrono::milliseconds> next_timeout() const;
  void on_timeout();

  // Sends one record of application data; only while open.
  Status send(ByteView data);
  // Sends close_notify; the state becomes closed.
  void close();

  // Datagrams to send, oldest first; the queue is emptied.
  std::vector<Bytes> take_datagrams();
  // From now on datagrams go to sink as OpenSSL writes them instead of to
  // take_datagrams(), saving a copy each. The sink must not call back
  // into this session.
  void set_datagram_sink(std::function<void(ByteView)> sink);
  // Application data received, one entry per record; the queue is emptied.
  std::vector<Bytes> take_received();

  State state() const { return state_; }
  Role role() const { return role_; }
  // Why the session failed or closed.
  const std::string& failure() const { return failure_; }
  // The peer certificate's fingerprint, once it has been presented.
  const std::optional<Fingerprint>& remote_fingerprint() const { return remote_fp_; }

 private:
  friend struct DtlsAccess;
  DtlsSession(std::shared_ptr<DtlsContext> ctx, Role role, std::optional<Fingerprint> expected);
  void drive();
  void fail(std::string why);

  std::shared_ptr<DtlsContext> ctx_;
  Role role_;
  std::optional<Fingerprint> expected_;
  std::optional<Fingerprint> remote_fp_;
  ssl_st* ssl_ = nullptr;
  std::deque<Bytes> inbound_;   // read by OpenSSL through our BIO, one datagram per read
  std::vector<Bytes> outbound_;  // written by OpenSSL, one datagram per write
  std::function<void(ByteView)> datagram_sink_;
  std::vector<Bytes> received_;
  Bytes read_buf_;
  State state_ = State::kHandshaking;
  std::string failure_;
};

}  // namespace kovra::p2p::webrtc_direct
