#pragma once

#include <boost/asio/ip/address.hpp>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p {

namespace asio = boost::asio;

// Whether address can be reached from the public internet: false for
// unspecified, loopback, private (RFC 1918, IPv6 unique-local), shared
// carrier-grade NAT space (100.64.0.0/10), link-local, multicast and
// broadcast addresses, the documentation and benchmarking ranges and the
// reserved blocks (0.0.0.0/8, 192.0.0.0/24, 240.0.0.0/4, IPv6 site-local
// and discard-only). An IPv4-mapped IPv6 address is judged as its IPv4
// address. NAT detection and hole punching act only on global addresses:
// a dial to anything else says nothing about reachability from outside
// and could be steered at a private network.
bool is_global(const asio::ip::address& address);

// The IP address a multiaddr starts with (/ip4/ or /ip6/), if any.
std::optional<asio::ip::address> leading_ip(const Multiaddr& address);

// True when address starts with a global IP address. Host names (/dns/...)
// are not global here: where they lead is not known without resolving.
bool is_global(const Multiaddr& address);

// True when address goes through a relay (holds /p2p-circuit): its IP is
// the relay's, not the peer's.
bool is_relayed(const Multiaddr& address);

}  // namespace kovra::p2p
