#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p::dcutr {

// Worth exchanging and dialling for a direct connection: a global IP
// address that does not run through a relay. A private or documentation
// address names a machine the other side cannot reach.
bool is_direct_candidate(const Multiaddr& address);

// Where a peer might reach our listener behind a NAT that keeps ports:
// the IP the peer observed for us with the transport part of listen, when
// both are of one IP family and one transport (TCP, or UDP and what runs
// on it). An observed TCP port is the ephemeral port of an outgoing
// connection, which nobody can dial; the listen port is the better guess.
std::optional<Multiaddr> translate(const Multiaddr& listen, const Multiaddr& observed);

// The addresses we offer a peer: our listen addresses, then each observed
// address translated onto every listen address, then the observed
// addresses themselves; those that pass is_candidate (is_direct_candidate
// by default), without duplicates and at most limit of them.
std::vector<Multiaddr> offered_addresses(const std::vector<Multiaddr>& listen, const std::vector<Multiaddr>& observed,
                                         std::size_t limit,
                                         const std::function<bool(const Multiaddr&)>& is_candidate = is_direct_candidate);

}  // namespace kovra::p2p::dcutr
