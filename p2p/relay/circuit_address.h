#pragma once

#include "core/error.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::relay {

// A relayed address, <relay address>/p2p/<relay id>/p2p-circuit/p2p/<target>,
// taken apart. The relay's own address may be left out (/p2p/<relay
// id>/p2p-circuit/...): an open connection to the relay is then the only
// way there.
struct CircuitAddress {
  // Where the relay is reached, ending in /p2p/<relay id>.
  Multiaddr relay;
  PeerId relay_peer;
  // None when the address stops at /p2p-circuit (the target is named apart).
  std::optional<PeerId> target;
};

// The parts of address, or why it is not a relayed address we can use:
// exactly one p2p-circuit, a relay id right before it (no circuit inside
// the relay's part), and after it nothing or /p2p/<target>.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& address);

// True when address has a p2p-circuit component.
bool is_circuit_address(const Multiaddr& address);

}  // namespace kovra::p2p::relay
