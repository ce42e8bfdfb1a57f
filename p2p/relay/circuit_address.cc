/*
 * Splits a relayed address at its p2p-circuit component: what stands before it becomes the relay's
 * address, what follows names the target. Parsing returns an error carrying the address text
 * unless both halves have the expected shape, while the presence test looks for the component
 * alone and accepts malformed circuits too.
 */
#include "p2p/relay/circuit_address.h"

#include <algorithm>

namespace kovra::p2p::relay {

bool is_circuit_address(const Multiaddr& address) {
  const auto& c = address.components();
  return std::any_of(c.begin(), c.end(), [](const Component& x) { return x.protocol == Protocol::kP2pCircuit; });
}

Result<CircuitAddress> parse_circuit_address(const Multiaddr& address) {
  const auto& parts = address.components();
  const auto circuit = std::find_if(parts.begin(), parts.end(),
                                    [](const Component& x) { return x.protocol == Protocol::kP2pCircuit; });
  if (circuit == parts.end()) return Error("not a relayed address: " + address.to_string());
  if (std::find_if(circuit + 1, parts.end(), [](const Component& x) { return x.protocol == Protocol::kP2pCircuit; }) !=
      parts.end()) {
    return Error("circuits through more than one relay are not supported: " + address.to_string());
  }
  Multiaddr relay(std::vector<Component>(parts.begin(), circuit));
  auto relay_peer = relay.peer_id();
  if (!relay_peer) return Error("relayed address names no relay peer id: " + address.to_string());

  std::optional<PeerId> target;
  const auto rest = static_cast<std::size_t>(parts.end() - (circuit + 1));
  if (rest > 1) return Error("unexpected components after p2p-circuit: " + address.to_string());
  if (rest == 1) {
    Multiaddr tail(std::vector<Component>(circuit + 1, parts.end()));
    target = tail.peer_id();
    if (!target) return Error("unexpected components after p2p-circuit: " + address.to_string());
  }
  return CircuitAddress{std::move(relay), std::move(*relay_peer), std::move(target)};
}

}  // namespace kovra::p2p::relay
