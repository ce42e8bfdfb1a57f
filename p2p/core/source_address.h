#pragma once

#include <optional>

#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p {

// What names one source of traffic for limits by address: an IPv4 address
// whole (4 bytes), an IPv6 address by its /64 (8 bytes), since one host is
// commonly given a whole /64 and may use any address in it, and an
// IPv4-mapped IPv6 address as the IPv4 address it carries. None for an
// address that does not start with an IP (a relayed or in-memory one).
std::optional<Bytes> source_address_key(const Multiaddr& remote);

// The same for an IP address as raw bytes (4 or 16 of them); other sizes
// are kept as they are.
Bytes source_address_key(ByteView ip);

}  // namespace kovra::p2p
