#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <variant>

#include "p2p/core/transport.h"
#include "p2p/relay/circuit_handshake.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::relay {

namespace client_events {
// A relay opened the circuit we asked for; the connection over it is
// being upgraded and arrives as the swarm's ConnectionEstablished.
struct OutboundCircuitEstablished {
  PeerId relay_peer_id;
  PeerId dst_peer_id;
  CircuitLimit limit;
};
// A relay brought us a circuit from src_peer_id, which we accepted.
struct InboundCircuitEstablished {
  PeerId relay_peer_id;
  PeerId src_peer_id;
  CircuitLimit limit;
};
// A relay's stop request that we refused (it did not parse or was not a
// CONNECT).
struct InboundCircuitDenied {
  PeerId relay_peer_id;
  Status status;
};
}  // namespace client_events

using ClientEvent = std::variant<client_events::OutboundCircuitEstablished, client_events::InboundCircuitEstablished,
                                 client_events::InboundCircuitDenied>;

struct ClientConfig {
  // Time for a relay's stop request to arrive once its stream is open.
  std::chrono::milliseconds stop_timeout{10'000};
};

struct ClientLink;
struct RelayClientPair;
class RelayClient;
class RelayTransport;

// The transport and the member that drives it, made together (see
// RelayClientPair).
RelayClientPair make_relay_client(Swarm& swarm, ClientConfig config = {});

// A circuit's hop or stop stream as the raw stream of a new connection,
// which the upgrade wants to own while the relay connection's muxer keeps
// its own reference.
std::unique_ptr<AsyncStream> circuit_stream(std::shared_ptr<AsyncStream> stream);

// The client side of Circuit Relay v2, as a swarm member. It dials
// through relays on behalf of its RelayTransport (a hop CONNECT on a
// connection to the relay; the stream then carries the relayed
// connection) and answers relays' stop requests, each of which becomes an
// inbound relayed connection. It never reserves a slot on a relay, so only
// relays that admit circuits without one will bring it any.
//
// Connections over circuits have remote addresses with a p2p-circuit
// component (ConnectedPoint::is_relayed); their relay limits their time
// and bytes, and cuts them when either runs out.
class RelayClient : public Behaviour {
 public:
  using Event = ClientEvent;

  ~RelayClient() override;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  std::optional<Event> poll() { return events_.poll(); }

  std::vector<std::string> inbound_protocols() const override { return {std::string(kStopProtocol)}; }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;

 private:
  friend class RelayTransport;
  friend RelayClientPair make_relay_client(Swarm& swarm, ClientConfig config);
  RelayClient(Swarm& swarm, ClientConfig config, std::shared_ptr<ClientLink> link);

  asio::awaitable<Result<std::unique_ptr<AsyncStream>>> open_circuit(Multiaddr address,
                                                                     std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> serve_stop(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);

  // Why a circuit to target through relay should not be opened now: one
  // is open or still being set up. Each costs the relay a circuit slot.
  std::optional<std::string> already_there(const PeerId& relay, const PeerId& target);

  Swarm& swarm_;
  ClientConfig config_;
  std::shared_ptr<ClientLink> link_;
  // Circuits being set up, (relay, target), until their connection is
  // established or the set-up fails, or at the latest until the time given
  // (an upgrade that fails after the hop exchange is not reported here). A
  // dial failure of the peer does not clear them: the refusal of a second
  // dial is one.
  std::map<std::pair<PeerId, PeerId>, std::chrono::steady_clock::time_point> opening_;
  EventQueue<Event> events_;
  std::shared_ptr<bool> alive_;
};

// Dials relayed addresses (<relay>/p2p/<relay id>/p2p-circuit/p2p/<target>)
// through its RelayClient; the swarm secures and multiplexes the circuit
// like any raw stream. Without its RelayClient (dropped, or never made) it
// dials nothing: can_dial says false for every address.
class RelayTransport : public Transport {
 public:
  std::string_view name() const override { return "p2p-circuit"; }
  bool can_dial(const Multiaddr& address) const override;
  asio::awaitable<Result<std::unique_ptr<AsyncStream>>> dial(const Multiaddr& address,
                                                             std::chrono::steady_clock::time_point deadline) override;

 private:
  friend RelayClientPair make_relay_client(Swarm& swarm, ClientConfig config);
  RelayTransport(Swarm& swarm, std::shared_ptr<ClientLink> link) : swarm_(swarm), link_(std::move(link)) {}

  Swarm& swarm_;
  std::shared_ptr<ClientLink> link_;
};

// The transport goes to the swarm (add_transport), the member too
// (add_behaviour) unless the node chooses not to dial through relays;
// dropping the member leaves the transport inert.
struct RelayClientPair {
  std::unique_ptr<RelayTransport> transport;
  std::unique_ptr<RelayClient> behaviour;
};

}  // namespace kovra::p2p::relay
