#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p {

// Whether an IP address can be reached from the public internet. Loopback,
// private and shared (carrier-grade NAT) ranges, link-local, unspecified,
// multicast, broadcast, reserved, benchmarking and the documentation
// ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32,
// 3fff::/20) are not; neither are unique-local IPv6 addresses. An IPv4
// address mapped into IPv6 is judged as the IPv4 address. Hole punching
// and reachability probes only make sense towards global addresses:
// anything else names a machine only the local network can see.
bool is_global_ip(const boost::asio::ip::address& address);

// The IP address a multiaddr starts with (/ip4/... or /ip6/...); none for
// host names and anything else.
std::optional<boost::asio::ip::address> leading_ip(const Multiaddr& address);

// True when address starts with a global IP address. Host names are not
// judged (what they resolve to is not known here), so they count as not
// global.
bool has_global_ip(const Multiaddr& address);

}  // namespace kovra::p2p
