#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/error.h"
#include "p2p/core/handshake_counts.h"
#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/muxed_connection.h"
#include "p2p/transport/webrtc_direct/certificate.h"
#include "p2p/transport/webrtc_direct/datachannel/data_channel_connection.h"
#include "p2p/transport/webrtc_direct/dtls.h"
#include "p2p/transport/webrtc_direct/ice.h"
#include "p2p/transport/udp/batched_udp.h"

namespace kovra::p2p::webrtc_direct {

class Endpoint;

// Where a webrtc-direct address points: /ip4|ip6/<a>/udp/<port>/webrtc-direct,
// then /certhash/<hash> (needed to dial) and an optional /p2p/<id>.
struct WebrtcTarget {
  udp::endpoint endpoint;
  std::optional<Fingerprint> certhash;
};
Result<WebrtcTarget> webrtc_target(const Multiaddr& addr);
// /ip4/<a>/udp/<port>/webrtc-direct, and with /certhash/<hash> after it.
Multiaddr multiaddr_of(const udp::endpoint& ep);
Multiaddr multiaddr_of(const udp::endpoint& ep, const Fingerprint& certhash);

struct EndpointConfig {
  // Inbound connections not yet authenticated (ICE, DTLS and Noise not
  // all done), in all and from one IP address, and how long each may
  // take from its first binding request; binding requests do not extend
  // it. A flood of binding requests fills these and no more: one address
  // (any number of ports) takes at most its share, so it takes 16 to
  // fill the table. Honest peers finish in well under a second on any
  // real path, one handshake per connection.
  std::size_t max_pending = 128;
  std::size_t max_pending_per_ip = 8;
  std::chrono::milliseconds handshake_timeout{10'000};
  // Nothing heard from a peer for this long ends its connection.
  std::chrono::milliseconds idle_timeout{30'000};
  DataChannelConfig data_channels;
};

// A WebRTC-direct connection as the swarm sees it: the data channels of
// one SCTP association, over DTLS, authenticated by Noise.
class WebrtcConnection : public MuxedConnection {
 public:
  WebrtcConnection(std::shared_ptr<Endpoint> endpoint, udp::endpoint remote,
                   std::shared_ptr<DataChannelConnection> channels, PeerId peer, PublicKey key);
  ~WebrtcConnection() override;

  void start(InboundHandler on_inbound, ClosedHandler on_closed) override;
  void limit_memory(std::shared_ptr<MemoryScope> scope) override { channels_->limit_memory(std::move(scope)); }
  Result<std::shared_ptr<AsyncStream>> open_stream() override { return channels_->open_stream(); }
  void close() override;
  std::size_t stream_count() const override { return channels_->stream_count(); }
  bool is_closed() const override { return channels_->is_closed(); }

  const PeerId& remote_peer() const { return peer_; }
  const PublicKey& remote_key() const { return key_; }
  const udp::endpoint& remote_endpoint() const { return remote_; }

 private:
  std::shared_ptr<Endpoint> endpoint_;
  udp::endpoint remote_;
  std::shared_ptr<DataChannelConnection> channels_;
  PeerId peer_;
  PublicKey key_;
};

// The UDP socket of WebRTC-direct: one per listener (and one for dials
// made while nothing listens). It tells STUN from DTLS by the first byte
// (RFC 7983), keeps one connection state per remote address, answers
// binding requests as an ICE-lite agent, sends the checks of its own
// dials, and drives DTLS, SCTP and the Noise step. Everything runs on the
// one single-threaded executor given.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  using IncomingHandler = std::function<void(std::shared_ptr<WebrtcConnection>)>;
  using IncomingErrorHandler = std::function<void(const udp::endpoint& from, const std::string& error)>;

  // Binds the socket; listen says whether peers may connect to it.
  static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor ex, const Ed25519Keypair& identity,
                                                std::shared_ptr<DtlsContext> dtls, const udp::endpoint& local,
                                                bool listen, EndpointConfig config = {});
  ~Endpoint();

  // Starts reading the socket. on_incoming gets each peer that finished
  // the whole handshake; on_error each that failed after passing ICE.
  void start(IncomingHandler on_incoming, IncomingErrorHandler on_error = {});
  // Dials target (which must carry its certhash); the remote must prove
  // expected_peer when given. Bounded by the handshake time-out.
  asio::awaitable<Result<std::shared_ptr<WebrtcConnection>>> dial(WebrtcTarget target,
                                                                  std::optional<PeerId> expected_peer);
  void shut_down();

  udp::endpoint local_endpoint() const;
  const Fingerprint& fingerprint() const { return dtls_->fingerprint(); }
  std::size_t pending_handshakes() const { return pending_.total(); }
  std::size_t pending_handshakes_from(const boost::asio::ip::address& source) const { return pending_.from(source); }
  std::size_t connection_count() const { return peers_.size(); }

 private:
  friend class WebrtcConnection;
  struct Peer;
  using Clock = std::chrono::steady_clock;

  Endpoint(asio::any_io_executor ex, const Ed25519Keypair& identity, std::shared_ptr<DtlsContext> dtls,
           udp::socket socket, bool listen, EndpointConfig config);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> tick_loop();
  void on_datagram(ByteView d, const udp::endpoint& from);
  void on_stun(ByteView d, const udp::endpoint& from);
  // Acts on the DTLS state after input: fails the peer, or once DTLS is
  // open starts its data channels and hands them the records received.
  void flush(const std::shared_ptr<Peer>& p);
  void on_dtls_open(const std::shared_ptr<Peer>& p);
  asio::awaitable<void> run_noise(std::shared_ptr<Peer> p);
  void fail(const std::shared_ptr<Peer>& p, const std::string& why);
  void forget(const udp::endpoint& remote);
  // Whether a binding request from a new address may make a pending
  // handshake; the slot it takes is given back once the peer is
  // authenticated or dropped, whichever comes first.
  bool may_start_handshake(const boost::asio::ip::address& source) const;
  void take_slot(Peer& p);
  void give_back_slot(Peer& p);
  // Queues a datagram. Datagrams queued while the read loop or the tick
  // works leave together when it is done; others (a writer's) at the end
  // of the current handler turn.
  void send(ByteView datagram, const udp::endpoint& to);
  void flush_sends();
  // What the peer's DTLS session writes goes straight to send().
  void send_dtls_to(const std::shared_ptr<Peer>& p);

  asio::any_io_executor ex_;
  Ed25519Keypair identity_;
  std::shared_ptr<DtlsContext> dtls_;
  udp::socket socket_;
  BatchedUdp udp_;
  bool in_batch_ = false;
  bool flush_posted_ = false;
  bool listen_;
  EndpointConfig config_;
  asio::steady_timer tick_;
  std::map<udp::endpoint, std::shared_ptr<Peer>> peers_;
  // Inbound peers not yet authenticated, in all and by source address;
  // an address leaves the map with its last one.
  HandshakeCounts pending_;
  IncomingHandler on_incoming_;
  IncomingErrorHandler on_error_;
  bool started_ = false;
  bool shut_ = false;
};

}  // namespace kovra::p2p::webrtc_direct
