#pragma once

#include <optional>
#include <string>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p::autonat {

// The addresses one party can be taken to hold together: an IPv4 address,
// or the /64 of an IPv6 one (a single host commonly gets a whole /64).
// Opaque text, equal for addresses of the same group; nullopt for an
// address that does not start with an IP (a relayed or a named one).
using IpGroup = std::string;
std::optional<IpGroup> ip_group(const Multiaddr& address);

}  // namespace kovra::p2p::autonat
