#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/core/async_stream.h"
#include "p2p/core/handshake_counts.h"
#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/remote_memory.h"
#include "p2p/core/transport.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/stream_open_rate.h"
#include "p2p/swarm/types.h"
#include "p2p/transport/quic/config.h"
#include "p2p/yamux/connection.h"
#include "runtime/request_memory.h"

namespace kovra::p2p::quic {
class Transport;
class TlsContext;
class QuicConnection;
}  // namespace kovra::p2p::quic

namespace kovra::p2p::tcp {
class PortReuse;
}  // namespace kovra::p2p::tcp

namespace kovra::p2p::webrtc_direct {
class Endpoint;
class DtlsContext;
class WebrtcConnection;
}  // namespace kovra::p2p::webrtc_direct

namespace kovra::p2p {

struct SwarmConfig {
  // A connection without open streams is closed after this long.
  std::chrono::milliseconds idle_timeout{10'000};
  // Addresses of one peer dialled at the same time.
  std::size_t max_concurrent_dials_per_peer = 8;
  // Inbound streams of one connection still negotiating their protocol.
  std::size_t max_negotiating_inbound_streams = 128;
  // Time for a new connection to finish its upgrade, and for a stream to
  // agree on a protocol.
  std::chrono::milliseconds upgrade_timeout{10'000};
  // Inbound connections still in their handshake (the WebSocket upgrade,
  // Noise, Yamux), in all and from one IP address. A connection beyond
  // either is closed as soon as it is accepted, so a flood of silent
  // sockets cannot use up the process's descriptors.
  std::size_t max_pending_inbound_handshakes = 256;
  std::size_t max_pending_inbound_handshakes_per_ip = 32;
  // Connections open at once, in all and inbound from one IP address (an
  // IPv6 source by its /64). An inbound connection past either is closed
  // as soon as it is accepted (before any handshake; a QUIC or WebRTC one
  // once its handshake is done). The node's own dials count in the total
  // but are never refused, so a flood cannot cut the node off from the
  // peers it seeks; connections through a relay count in the total only,
  // since their address is the relay's.
  std::size_t max_connections = 1024;
  std::size_t max_inbound_connections_per_ip = 64;
  // How fast one connection may open inbound streams; a stream past it is
  // reset before any negotiation.
  StreamOpenLimits inbound_stream_opens;
  // How fast all inbound connections from one IP address together may
  // open streams; past its refusals, new connections from the address are
  // closed as they are accepted for a while.
  SourceStreamOpenLimits inbound_stream_opens_per_ip;
  // What an open connection is reckoned to hold (its buffers, its muxer
  // and security state). Once trim_after_freed of that
  // has been freed since the last peak, the heap is handed back to the
  // system (the process's trimmer does at most one trim a second).
  std::size_t connection_memory = 64 * 1024;
  std::size_t trim_after_freed = 8 * 1024 * 1024;
  // A listener whose accept keeps failing (out of descriptors) pauses this
  // long at first, doubling up to the longest while the failures last.
  std::chrono::milliseconds accept_retry_first{5};
  std::chrono::milliseconds accept_retry_longest{1000};
  yamux::Config yamux;
  // What peers may make us hold unread in stream receive buffers.
  RemoteMemoryLimits remote_memory;
  int listen_backlog = 1024;
  bool tcp_nodelay = true;
  // Largest WebSocket frame accepted.
  std::size_t websocket_max_frame = 268'435'456;
  quic::Config quic;
};

// How dial_peer dials.
struct DialOptions {
  // Upgrade each dialled TCP connection as if it had been accepted (Noise
  // responder, Yamux server). Hole punching needs it: the two sides' dials
  // can meet as one TCP connection, and one side must then take the
  // listener's part. QUIC settles the roles itself and ignores it.
  bool as_listener = false;
  // Also try the addresses members know for the peer.
  bool add_known_addresses = true;
};

// Which local port a dial leaves from.
enum class DialPort {
  // A listen port of the address's transport and family where there is
  // one: a NAT in front of us then keeps one mapping for all our
  // connections, and hole punching relies on it.
  kListen,
  // A port no listener uses. A connection that must prove a peer can
  // reach it from scratch (an AutoNAT dial-back) must not arrive through
  // a NAT mapping or a filter opening that the peer's own connection to
  // our listen port made.
  kFresh,
};

// A stream whose protocol both sides agreed on.
struct NegotiatedStream {
  std::shared_ptr<AsyncStream> stream;
  std::string protocol;
};

// Owns the listeners and connections of one node (TCP and WebSocket over
// TCP, each upgraded with Noise and Yamux, and QUIC v1, secure and
// multiplexed on its own), hands inbound streams to the
// members by protocol id and reports what happens as SwarmEvents. All
// calls must be made on the executor given at construction, which must be
// single-threaded. A listener whose accept fails for want of resources
// reports a ListenerError once per run of failures and retries with a
// growing pause.
class Swarm {
 public:
  Swarm(asio::any_io_executor ex, Ed25519Keypair identity, SwarmConfig config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const { return local_peer_; }
  const Ed25519Keypair& identity() const { return identity_; }
  asio::any_io_executor executor() const { return ex_; }

  // Adds a member; members are consulted in the order they were added.
  // member must outlive the swarm.
  void add_behaviour(Behaviour& member);

  // Binds a listener now (an error when the address is not TCP,
  // WebSocket over TCP or QUIC v1, or cannot be bound). Each concrete address it is
  // reachable at is reported as a NewListenAddr event.
  Result<ListenerId> listen(const Multiaddr& address);

  // Adds a way to dial. Transports are asked in the order added, after the
  // built-in TCP and WebSocket ones; the first that can dial an address
  // dials it.
  void add_transport(std::unique_ptr<Transport> transport);
  // True when some transport can dial address.
  bool can_dial(const Multiaddr& address) const;

  // Starts dialling address; refused at once when no transport handles it
  // (QUIC addresses must carry an IP address, not a host name).
  // The outcome arrives as ConnectionEstablished or OutgoingConnectionError.
  Result<ConnectionId> dial(const Multiaddr& address, DialPort port = DialPort::kListen);
  // Dials peer on the given addresses (plus those members know), at most
  // max_concurrent_dials_per_peer at a time; the first success wins.
  // Addresses no transport can dial are passed over; when none is left
  // the call fails and an OutgoingConnectionError says why.
  Status dial_peer(const PeerId& peer, std::vector<Multiaddr> addresses, DialOptions options = {});

  // A connection to address's peer: an open one when the address names a
  // peer we are connected to (a direct one before a relayed one), else a
  // new dial of address. Unlike dial() a failure is only returned, not
  // reported as an event: the caller owns the outcome.
  asio::awaitable<Result<ConnectionId>> connect(Multiaddr address);
  // Upgrades raw as the responder side (Noise, then Yamux) and adds the
  // connection; a transport that accepts connections outside a listener
  // (a relay circuit) hands them over here. When expected_peer is set, the
  // remote must prove that identity. A failed upgrade is reported as an
  // IncomingConnectionError.
  void accept_upgraded(std::unique_ptr<AsyncStream> raw, ConnectedPoint endpoint,
                       std::optional<PeerId> expected_peer);

  // Closes every connection to peer.
  void disconnect(const PeerId& peer);
  // Closes one connection; nothing when it is gone already.
  void close_connection(ConnectionId connection);
  bool is_connected(const PeerId& peer) const;
  // The most recent connection to peer, found through an index: a caller
  // that sends to every peer in one go must not walk every connection for
  // each of them.
  std::optional<ConnectionId> newest_connection(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionInfo> connections() const;
  std::vector<Multiaddr> listen_addresses() const;
  // What the members know of where peer listens, in member order (may
  // hold duplicates).
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const;
  // Addresses others have been confirmed to reach us at. Each change is
  // told to every member; adding one twice or removing one not held does
  // nothing.
  void add_external_address(const Multiaddr& address);
  void remove_external_address(const Multiaddr& address);
  const std::vector<Multiaddr>& external_addresses() const { return external_addresses_; }
  // Tells every member that a peer, at observer (the remote address of
  // the connection it told us on), saw us at address; the swarm keeps
  // nothing of it (AutoNAT decides what becomes external).
  void add_external_address_candidate(const Multiaddr& address, const Multiaddr& observer);
  // What remote peers make us hold unread in Yamux stream buffers
  // (credit granted counts as held), in all and per peer.
  const RemoteMemory& remote_memory() const { return remote_memory_; }
  // Bytes waiting to be sent on connection; 0 when it is gone.
  std::size_t queued_output(ConnectionId connection) const;
  // Every protocol id some member serves on inbound streams, sorted.
  std::vector<std::string> supported_protocols() const;
  // A member whose inbound protocols changed (Kademlia switching mode)
  // says so here; the table inbound streams are matched against is built
  // again when next needed.
  void protocols_changed() { protocol_owners_.reset(); }
  // Inbound connections open from source (by its /64 for IPv6).
  std::size_t inbound_connections_from(const asio::ip::address& source) const {
    return inbound_by_source_.from(source);
  }

  // Opens a stream on connection (or on a connection to peer, a direct one
  // when there is one) and negotiates one of protocols.
  asio::awaitable<Result<NegotiatedStream>> open_stream(ConnectionId connection,
                                                        std::vector<std::string> protocols);
  asio::awaitable<Result<NegotiatedStream>> open_stream(const PeerId& peer, std::vector<std::string> protocols);

  // Swarm events in the order they happened.
  std::optional<SwarmEvent> poll_event();
  // Notified whenever the swarm or a member has something new; wait on it
  // after polling everything dry.
  Signal& waker() { return waker_; }

 private:
  struct Connection;
  struct Listener;
  struct PeerDial;

  asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
  asio::awaitable<void> handle_inbound(asio::ip::tcp::socket socket, bool websocket, Multiaddr local,
                                       Multiaddr remote);
  // The responder's upgrade of raw within deadline; the connection is
  // added on success, an IncomingConnectionError reported otherwise.
  asio::awaitable<void> upgrade_inbound(std::unique_ptr<AsyncStream> raw, ConnectedPoint endpoint,
                                        std::optional<PeerId> expected_peer,
                                        std::chrono::steady_clock::time_point deadline);
  Transport* transport_for(const Multiaddr& address) const;
  // Ok when some transport can dial address; else why not.
  Status dialable(const Multiaddr& address) const;
  asio::awaitable<Result<ConnectionId>> dial_once(ConnectionId id, Multiaddr address, std::optional<PeerId> peer,
                                                  bool as_listener = false, DialPort port = DialPort::kListen);
  asio::awaitable<void> run_dial(ConnectionId id, Multiaddr address, DialPort port);
  asio::awaitable<void> run_peer_dial(std::shared_ptr<PeerDial> dial);
  // id: the one a dial handed out already, or 0 for a new one.
  ConnectionId add_connection(struct UpgradedConnection up, ConnectedPoint endpoint, ConnectionId id = 0);
  using ProtocolOwners = std::map<std::string, Behaviour*, std::less<>>;
  // Which member serves each inbound protocol: built once, and again after
  // members change their protocols, not for every stream.
  const ProtocolOwners& protocol_owners() const;
  // Why one more inbound connection from source (none for a relayed one)
  // must be refused, counting handshakes under way when with_pending;
  // nothing when it may come in.
  std::optional<std::string> inbound_refusal(const std::optional<asio::ip::address>& source,
                                             bool with_pending) const;
  void on_inbound_stream(ConnectionId id, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> negotiate_inbound(ConnectionId id, std::shared_ptr<AsyncStream> stream);
  Result<ListenerId> listen_quic(const Multiaddr& address);
  asio::awaitable<Result<ConnectionId>> dial_quic(ConnectionId id, Multiaddr address, std::optional<PeerId> peer,
                                                  DialPort port);
  ConnectionId add_quic_connection(std::shared_ptr<quic::QuicConnection> conn, ConnectedPoint endpoint,
                                   ConnectionId id = 0);
  // The QUIC socket dials to remote go out from: for kListen a listener's
  // of the same family, else (and always for kFresh) one bound for
  // dialling only.
  Result<std::shared_ptr<quic::Transport>> quic_socket_for(bool v6, DialPort port = DialPort::kListen);
  Result<std::shared_ptr<quic::TlsContext>> quic_tls();
  Result<ListenerId> listen_webrtc(const Multiaddr& address);
  asio::awaitable<Result<ConnectionId>> dial_webrtc(ConnectionId id, Multiaddr address, std::optional<PeerId> peer,
                                                    DialPort port);
  // Like quic_socket_for, for WebRTC-direct.
  Result<std::shared_ptr<webrtc_direct::Endpoint>> webrtc_socket_for(bool v6, DialPort port = DialPort::kListen);
  Result<std::shared_ptr<webrtc_direct::DtlsContext>> webrtc_dtls();
  void on_connection_closed(ConnectionId id, const Error& why);
  asio::awaitable<void> idle_watch(ConnectionId id);
  void emit(SwarmEvent e);
  std::uint32_t count_connections(const PeerId& peer) const;

  asio::any_io_executor ex_;
  Ed25519Keypair identity_;
  PeerId local_peer_;
  SwarmConfig config_;
  RemoteMemory remote_memory_;
  std::vector<Behaviour*> members_;
  std::vector<std::unique_ptr<Transport>> transports_;
  // Inbound connections accepted and not yet upgraded, by source address.
  HandshakeCounts pending_inbound_;
  // Inbound connections open, by source address (relayed ones aside).
  SourceCounts inbound_by_source_;
  // Inbound stream opens by source address, across its connections.
  SourceStreamOpenRate stream_opens_by_source_;
  RateClock::time_point stream_opens_pruned_;
  // What connections and handshakes are reckoned to hold.
  runtime::RequestMemory connection_memory_;
  mutable std::optional<ProtocolOwners> protocol_owners_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  // connections_ by peer, in the order of their ids.
  std::map<PeerId, std::set<ConnectionId>> by_peer_;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  // Our QUIC certificate: made once, at the first QUIC listen or dial.
  std::shared_ptr<quic::TlsContext> quic_tls_;
  std::vector<std::shared_ptr<quic::Transport>> quic_dialers_;
  // Our WebRTC-direct certificate: made anew by every swarm (so at every
  // start of the node), at the first WebRTC-direct listen or dial.
  std::shared_ptr<webrtc_direct::DtlsContext> webrtc_dtls_;
  std::vector<std::shared_ptr<webrtc_direct::Endpoint>> webrtc_dialers_;
  std::deque<SwarmEvent> events_;
  std::vector<Multiaddr> external_addresses_;
  Signal waker_;
  // The plain TCP listen endpoints our TCP dials leave from.
  std::shared_ptr<tcp::PortReuse> tcp_reuse_;
  // Plain TCP from ephemeral ports, for DialPort::kFresh.
  std::unique_ptr<Transport> tcp_fresh_;
  ConnectionId next_connection_ = 1;
  ListenerId next_listener_ = 1;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p
