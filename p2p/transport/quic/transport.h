#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/muxed_connection.h"
#include "p2p/transport/quic/endpoint.h"
#include "p2p/transport/udp/batched_udp.h"

namespace kovra::p2p::quic {

class Transport;
class QuicConnection;

// Where a QUIC multiaddr points: /ip4|ip6/<a>/udp/<port>/quic-v1 with an
// optional /p2p/<id>. Host names are refused: QUIC addresses must carry
// an IP address.
Result<udp::endpoint> quic_target(const Multiaddr& addr);
// /ip4/<a>/udp/<port>/quic-v1 (or ip6).
Multiaddr multiaddr_of(const udp::endpoint& ep);

// One QUIC stream as a byte stream.
class QuicStream : public AsyncStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, StreamId id);
  ~QuicStream() override;

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override;
  void reset() override;
  bool is_reset() const override;
  StreamId id() const { return id_; }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  friend class QuicConnection;
  std::shared_ptr<QuicConnection> conn_;
  StreamId id_;
  Signal readable_;
  Signal writable_;
};

// A QUIC connection as the swarm sees it: already secure and
// multiplexed, its streams QUIC streams.
class QuicConnection : public MuxedConnection, public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<Transport> transport, std::shared_ptr<Connection> core);
  ~QuicConnection() override;

  void start(InboundHandler on_inbound, ClosedHandler on_closed) override;
  void limit_memory(std::shared_ptr<MemoryScope> scope) override { core_->limit_memory(std::move(scope)); }
  Result<std::shared_ptr<AsyncStream>> open_stream() override;
  void close() override;
  std::size_t stream_count() const override { return streams_.size(); }
  bool is_closed() const override { return core_->is_closed(); }

  const PeerId& remote_peer() const { return *core_->remote_peer(); }
  const PublicKey& remote_key() const { return remote_key_; }
  udp::endpoint remote_endpoint() const { return core_->remote(); }
  udp::endpoint local_endpoint() const { return core_->local(); }
  // The connection's state machine, for what it tells of its streams.
  const Connection& core() const { return *core_; }

 private:
  friend class Transport;
  friend class QuicStream;
  void on_event(const Event& e);
  void wake_all();
  std::shared_ptr<QuicStream> adopt(StreamId id);

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Connection> core_;
  PublicKey remote_key_;
  std::unordered_map<StreamId, QuicStream*> streams_;
  std::vector<std::shared_ptr<QuicStream>> early_;  // opened by the peer before start()
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
  bool started_ = false;
  bool close_reported_ = false;
  std::string close_reason_;
};

// The UDP socket of a QUIC endpoint: feeds its datagrams and timers to
// the connections and sends what they produce. One socket serves the
// listener and the dials made from its port. Everything runs on the one
// executor given, which must be single-threaded.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using IncomingHandler = std::function<void(std::shared_ptr<QuicConnection>)>;
  using IncomingErrorHandler = std::function<void(const udp::endpoint& from, const std::string& error)>;

  // Binds the socket; listen says whether clients may connect.
  static Result<std::shared_ptr<Transport>> bind(asio::any_io_executor ex, std::shared_ptr<TlsContext> tls,
                                                 const udp::endpoint& local, bool listen);
  ~Transport();

  // Starts reading the socket. on_incoming gets each client that
  // finished its handshake; on_error each one that failed it.
  void start(IncomingHandler on_incoming, IncomingErrorHandler on_error = {});
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial(udp::endpoint remote,
                                                                std::optional<PeerId> expected_peer);
  // Closes the socket and every connection.
  void shut_down();

  udp::endpoint local_endpoint() const;
  bool listening() const { return endpoint_.listening(); }
  // Inbound handshakes not finished yet, and connections of the socket
  // in any state.
  std::size_t pending_handshakes() const { return endpoint_.pending_handshakes(); }
  std::size_t connection_count() const { return endpoint_.size(); }
  asio::any_io_executor executor() const { return ex_; }

 private:
  friend class QuicConnection;
  friend class QuicStream;
  struct Entry;

  Transport(asio::any_io_executor ex, std::shared_ptr<TlsContext> tls, udp::socket socket, bool listen);
  asio::awaitable<void> read_loop();
  // Hands out a connection's events, sends its packets and sets its timer.
  void process(Connection* core);
  // Hands the connection's pending events to their owners.
  void dispatch(Connection* raw, const std::shared_ptr<Connection>& core);
  // Sends soon: writes of several streams in one turn go out together.
  void schedule(Connection* core);
  // Sets the connection's timer; may_defer lets a timeout due at once be
  // looked at after the ready handlers instead.
  void arm(Entry& e, bool may_defer = true);
  static Timestamp now();

  asio::any_io_executor ex_;
  udp::socket socket_;
  BatchedUdp udp_;
  Endpoint endpoint_;
  std::unordered_map<const Connection*, std::unique_ptr<Entry>> entries_;
  IncomingHandler on_incoming_;
  IncomingErrorHandler on_error_;
  bool shut_ = false;
};

}  // namespace kovra::p2p::quic
