#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// How a connection came to be: we dialled address, or a listener of ours
// accepted it (local_addr is where it arrived, send_back_addr the remote).
struct ConnectedPoint {
  bool dialer = true;
  Multiaddr address;
  Multiaddr local_addr;
  Multiaddr send_back_addr;

  // The remote's address as we see it.
  const Multiaddr& remote_address() const { return dialer ? address : send_back_addr; }
  // True for a connection carried by a circuit through a relay: the relay
  // limits its time and bytes, so it suits a first contact (and hole
  // punching) rather than bulk traffic, and its addresses are the relay's.
  bool is_relayed() const {
    for (const auto& c : remote_address().components()) {
      if (c.protocol == Protocol::kP2pCircuit) return true;
    }
    return false;
  }
};

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  PublicKey remote_key;
  ConnectedPoint endpoint;
};

namespace swarm_event {

struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // connections to peer, this one included
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // connections to peer that remain
  std::string cause;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  ConnectionId connection;
  Multiaddr address;
  std::string error;
};
struct IncomingConnectionError {
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  std::string error;
};
struct ListenerError {
  ListenerId listener;
  std::string error;
};

}  // namespace swarm_event

using SwarmEvent =
    std::variant<swarm_event::NewListenAddr, swarm_event::ConnectionEstablished, swarm_event::ConnectionClosed,
                 swarm_event::OutgoingConnectionError, swarm_event::IncomingConnectionError,
                 swarm_event::ListenerError>;

}  // namespace kovra::p2p
