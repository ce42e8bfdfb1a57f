#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/core/memory_scope.h"
#include "p2p/core/peer_id.h"
#include "p2p/transport/quic/config.h"

namespace kovra::p2p::quic {

using udp = boost::asio::ip::udp;
// Nanoseconds on a monotonic clock, as ngtcp2 counts time.
using Timestamp = std::uint64_t;
using StreamId = std::int64_t;

// The length of the connection ids we choose.
inline constexpr std::size_t kCidLen = 16;
// A fresh random connection id of kCidLen bytes.
ngtcp2_cid random_cid();

// What both ends of one endpoint share: settings and our certificate.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create(const Ed25519Keypair& identity, Config config = {});
  // Credentials from a given certificate; tests use it for broken peers.
  static Result<std::shared_ptr<TlsContext>> create_with(ByteView cert_der, ByteView key_der, Config config);
  ~TlsContext();
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const Config& config() const { return config_; }

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  Config config_;
};

namespace event {
// The handshake finished and the peer proved the host key.
struct Connected {
  PeerId peer;
  PublicKey key;
};
// The peer opened a stream.
struct StreamOpened {
  StreamId id;
};
// A stream has data, its end or its reset to read.
struct StreamReadable {
  StreamId id;
};
// A stream may take more data, or its sending side ended.
struct StreamWritable {
  StreamId id;
};
// The connection is over; nothing more comes out of it but its close
// packet.
struct Closed {
  std::string reason;
};
}  // namespace event

using Event = std::variant<event::Connected, event::StreamOpened, event::StreamReadable, event::StreamWritable,
                           event::Closed>;

// One QUIC v1 connection with the libp2p TLS handshake, without sockets
// or clocks: datagrams and the time are fed in, datagrams and events come
// out. The host key of the peer comes from its certificate; a dialler
// that names a peer id refuses any other. Streams are bidirectional.
//
// Every byte of credit the peer holds on a stream is a byte we promised to
// hold, so each stream reserves its whole receive window (what the peer
// may still send plus what waits unread, in our buffer or in ngtcp2's)
// in the connection's memory scope before the peer is granted it. A
// stream whose first window finds no room is refused (STOP_SENDING and
// RESET_STREAM for the peer's, an error for ours); a window grows only
// while its reader keeps up and the scope has room to spare. Credit is
// given back only as the reader consumes.
class Connection {
 public:
  // Tells the owner which connection ids route to this connection.
  using CidHook = std::function<void(const std::string& cid, bool added)>;
  // Takes one datagram to send to the peer.
  using Sink = std::function<void(ByteView datagram, const udp::endpoint& to)>;

  static Result<std::unique_ptr<Connection>> connect(std::shared_ptr<TlsContext> tls, const udp::endpoint& local,
                                                     const udp::endpoint& remote,
                                                     std::optional<PeerId> expected_peer, Timestamp now);
  // A connection for the client Initial packet first (which the caller
  // hands to receive() next). original_dcid is set when first carries the
  // token of our Retry, which proved the client's address: it is the
  // destination id of the client's Initial before the Retry, as the token
  // told.
  static Result<std::unique_ptr<Connection>> accept(std::shared_ptr<TlsContext> tls, const udp::endpoint& local,
                                                    const udp::endpoint& remote, ByteView first, Timestamp now,
                                                    std::optional<ngtcp2_cid> original_dcid = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection ids that route to this connection; the hook hears of
  // every later change.
  const std::vector<std::string>& connection_ids() const { return cids_; }
  void set_cid_hook(CidHook hook) { on_cid_ = std::move(hook); }

  // A datagram from the peer.
  void receive(ByteView datagram, const udp::endpoint& from, Timestamp now);
  // When handle_timeout wants calling next (max() when never).
  Timestamp expiry() const;
  void handle_timeout(Timestamp now);
  // Hands out what is ready to send, as much as congestion control and
  // pacing allow now; call after every receive, timeout or stream call.
  void flush(Timestamp now, const Sink& sink);

  std::optional<Event> poll_event();

  // Streams opened from now on reserve their receive windows in scope,
  // which the caller shares with the connection's peer and the whole node;
  // those already open move their reservations into it, and any that find
  // no room there are reset. Without one a connection counts in a scope of
  // its own that never refuses.
  void limit_memory(std::shared_ptr<MemoryScope> scope);
  const MemoryScope& memory() const { return *scope_; }
  // Streams of the peer refused because their first window found no room.
  std::uint64_t refused_for_memory() const { return refused_for_memory_; }

  // Closes with application code 0 (or an error code and reason); the
  // close packet goes out with the next flush.
  void close(std::uint64_t code = 0, std::string reason = {});
  bool is_closed() const { return closed_; }
  bool is_established() const { return established_; }
  bool is_client() const { return client_; }
  const std::optional<PeerId>& remote_peer() const { return peer_; }
  const std::optional<PublicKey>& remote_key() const { return peer_key_; }
  const udp::endpoint& remote() const { return remote_; }
  const udp::endpoint& local() const { return local_; }

  // Opens a stream; an error when the peer allows no more at the moment.
  Result<StreamId> open_stream();
  // Queues data; it stays buffered until acknowledged.
  Status stream_write(StreamId id, ByteView data);
  Status stream_close_write(StreamId id);
  // Resets both directions.
  void stream_reset(StreamId id);
  // Reads what arrived: 0 at the end of the stream, an error after a
  // reset. readable() says whether the call returns at once.
  Result<std::size_t> stream_read(StreamId id, std::span<std::uint8_t> out);
  bool stream_readable(StreamId id) const;
  // True once the stream was reset by either side or its connection ended.
  bool stream_is_reset(StreamId id) const;
  // Bytes queued and not yet acknowledged.
  std::size_t stream_buffered(StreamId id) const;
  // Bytes queued and not yet sent once. A flush that sends some of a
  // stream's data tells of it with a StreamWritable event.
  std::size_t stream_unsent(StreamId id) const;
  // True once nothing more can be written (reset, stopped or closed).
  bool stream_write_closed(StreamId id) const;
  // Bytes the peer lets us send on stream id now: the least of the
  // stream's credit and the connection's.
  std::uint64_t stream_send_credit(StreamId id) const;
  // The owner dropped the stream: reset it unless it was finished. A
  // finished one is forgotten once it ended both ways, or reset after the
  // linger time of the config without progress from the peer.
  void stream_release(StreamId id);
  // Streams the application holds.
  std::size_t stream_count() const { return streams_.size(); }

 private:
  static constexpr std::size_t kKeptReceiveBuffer = 256 * 1024;
  struct Stream {
    Bytes received;
    std::size_t read_pos = 0;
    // Receiving: the peer may send up to the stream offset granted; what
    // it may still send plus what is not consumed yet (granted - consumed)
    // stays within window, all of it reserved until the peer ends or
    // resets its side; then only what waits unread is.
    MemoryReservation reserved;
    std::uint64_t window = 0;
    std::uint64_t granted = 0;
    std::uint64_t consumed = 0;
    bool fin_received = false;
    bool reset_received = false;
    // Sending: chunks from acked_ on, the first sent_ bytes of which are
    // already in flight.
    std::deque<Bytes> chunks;
    std::size_t front_offset = 0;  // bytes of chunks.front() acknowledged
    std::uint64_t buffered = 0;    // bytes in chunks not acknowledged
    std::uint64_t unsent_from = 0; // stream offset of the first unsent byte
    std::uint64_t acked = 0;       // stream offset acknowledged up to
    bool fin_queued = false;
    bool fin_sent = false;
    bool write_stopped = false;
    bool closed = false;  // ngtcp2 no longer knows it
    bool released = false;
    bool queued = false;  // in sendable_
    Timestamp linger_until = 0;  // once released: reset when no progress by then
  };

  Connection(std::shared_ptr<TlsContext> tls, bool client, const udp::endpoint& local, const udp::endpoint& remote);
  // The credit every stream starts with.
  std::uint64_t first_window() const;
  // A stream with its first window reserved; nullopt when it has no room.
  std::optional<Stream> admit();
  // The reader of stream id consumed: grants the peer credit back up to
  // the stream's window once less than half of it is left.
  void credit(StreamId id, Stream& s);
  // The window stream s is credited up to, now that its reader consumed:
  // doubled while the reader keeps up, halved while others need room.
  void retune(Stream& s);
  // Once nothing more can arrive on s, only what waits unread stays
  // reserved.
  static void settle(Stream& s);
  Status init_tls(std::optional<PeerId> expected_peer);
  // Closes with the error in ccerr_ and keeps the close packet to send.
  void fail(const std::string& reason);
  void add_cid(const std::string& cid);
  void queue(StreamId id, Stream& s);
  void finish(std::string reason);
  void push(Event e) { events_.push_back(std::move(e)); }
  Stream* find(StreamId id);
  // Drops the stream from the books (ngtcp2 may still know it).
  void forget(StreamId id);
  // The peer moved a released stream on: its linger starts again.
  void progressed(Stream& s);
  void expire_lingering(Timestamp now);
  const Stream* find(StreamId id) const;
  bool has_unsent(const Stream& s) const;
  void apply_deferred();
  int verify_peer(gnutls_session_t session);

  static ngtcp2_callbacks callbacks(bool client);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_verify(gnutls_session_t session);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  void announce();
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t size, std::uint64_t code, void* user,
                             void*);
  static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user, void*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);

  std::shared_ptr<TlsContext> tls_;
  bool client_;
  udp::endpoint local_;
  udp::endpoint remote_;
  CidHook on_cid_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_connection_close_error ccerr_{};
  std::optional<PeerId> expected_peer_;
  std::optional<PeerId> peer_;
  std::optional<PublicKey> peer_key_;
  std::string verify_error_;
  std::unordered_map<StreamId, Stream> streams_;
  // Streams with data or a FIN to send, in turn.
  std::deque<StreamId> sendable_;
  // Streams flow control held back during the current flush.
  std::vector<StreamId> blocked_;
  // Streams the current flush sent data of.
  std::vector<StreamId> drained_;
  // Streams the peer asked us to stop sending on, to shut once outside
  // ngtcp2's callbacks.
  std::vector<StreamId> stopped_;
  // Released streams waiting for the peer to finish, each until its
  // linger_until.
  std::vector<StreamId> lingering_;
  // Streams of the peer refused for want of memory, to shut once outside
  // ngtcp2's callbacks.
  std::vector<StreamId> refused_;
  std::shared_ptr<MemoryScope> scope_;
  std::uint64_t refused_for_memory_ = 0;
  // Stream slots to give back to the peer once outside ngtcp2's callbacks.
  std::uint64_t streams_to_extend_ = 0;
  std::vector<std::string> cids_;
  std::deque<Event> events_;
  Bytes tx_buf_;
  Timestamp now_ = 0;
  Bytes close_packet_;
  bool close_sent_ = false;
  bool established_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

}  // namespace kovra::p2p::quic
