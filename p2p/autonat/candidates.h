#pragma once

#include <cstddef>
#include <vector>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p::autonat {

// The addresses a probe asks a server to dial back: our global listen
// addresses, then every address a peer observed for us moved onto the
// transport and port of each listen address (behind a one-to-one NAT or a
// forwarded port the world reaches the listener there, while the observed
// TCP port is only that of an outgoing connection). Global IP addresses
// only, not relayed, without /p2p/, each once, at most limit.
std::vector<Multiaddr> probe_candidates(const std::vector<Multiaddr>& listen, const std::vector<Multiaddr>& observed,
                                        std::size_t limit);

}  // namespace kovra::p2p::autonat
