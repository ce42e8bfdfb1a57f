#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "p2p/relay/relay_state.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::relay {

namespace events {
struct ReservationAccepted {
  PeerId src_peer_id;
  bool renewed = false;
};
struct ReservationDenied {
  PeerId src_peer_id;
  Status status;
};
struct ReservationTimedOut {
  PeerId src_peer_id;
};
struct CircuitAccepted {
  PeerId src_peer_id;
  PeerId dst_peer_id;
};
struct CircuitDenied {
  PeerId src_peer_id;
  std::optional<PeerId> dst_peer_id;  // none when the request named no valid peer
  Status status;
};
// A circuit ended: both sides closed, or it was cut (error says why).
struct CircuitClosed {
  PeerId src_peer_id;
  PeerId dst_peer_id;
  std::string error;
};
}  // namespace events

using Event = std::variant<events::ReservationAccepted, events::ReservationDenied, events::ReservationTimedOut,
                           events::CircuitAccepted, events::CircuitDenied, events::CircuitClosed>;

// The relay side of Circuit Relay v2. Peers reserve a slot with a hop
// RESERVE and get a signed voucher and our addresses; others then ask with
// a hop CONNECT to reach them, and we open a stop stream to the target and
// pass bytes between the two streams until either side ends, the time is
// up or a direction has carried its byte allowance. A connection holding
// a reservation is kept open while the reservation lasts.
class RelayServer : public Behaviour {
 public:
  using Event = relay::Event;

  // swarm must outlive this member.
  RelayServer(Swarm& swarm, Config config = {});
  ~RelayServer() override;

  std::optional<Event> poll() { return events_.poll(); }
  const RelayState& state() const { return state_; }

  std::vector<std::string> inbound_protocols() const override { return {std::string(kHopProtocol)}; }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_closed(const ConnectionInfo& conn) override;
  bool keeps_alive(const ConnectionInfo& conn) const override;

 private:
  struct Splice;
  asio::awaitable<void> serve_hop(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> reserve(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> connect(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream, Bytes dst_id);
  asio::awaitable<void> deny_circuit(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream,
                                    std::optional<PeerId> dst, Status status);
  asio::awaitable<void> pump(std::shared_ptr<Splice> splice, std::shared_ptr<AsyncStream> from,
                             std::shared_ptr<AsyncStream> to);
  asio::awaitable<void> sweep();
  void sweep_now();

  Swarm& swarm_;
  RelayState state_;
  EventQueue<Event> events_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::relay
