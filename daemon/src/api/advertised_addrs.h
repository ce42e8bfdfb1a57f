#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node_topology.h"

// The addresses the node tells others to reach it at: its own listen
// addresses, or, with a public API behind a known host, the same transports
// rewritten onto that host.
namespace kovra::api {

struct AppState;

// The texts without repeats, each at the place of its first occurrence.
std::vector<std::string> dedupe_preserving_order(std::vector<std::string> texts);

// The bare host of a configured public host or URL: trimmed, without an
// http:// or https:// scheme, cut at the first "/", without IPv6 brackets
// or a ":port"; none when nothing is left.
std::optional<std::string> parse_public_host(std::string_view text);

// The address with its first two components replaced by /<protocol>/<host>
// when it starts with ip4, ip6, dns4 or dns6; else none.
std::optional<std::string> split_multiaddr_host(std::string_view multiaddr, std::string_view protocol,
                                                std::string_view host);

// Drops loopback and private-range entries (127.*, ::1, 172.*, 10.*,
// 192.168.*), judged by prefix.
void retain_public_addrs(std::vector<std::string>& addrs);

struct AdvertisedAddrs {
  std::optional<std::string> webrtc;
  std::optional<std::string> quic;
  std::optional<std::string> ws;
  std::vector<std::string> listen;
};

// What to advertise for the record, given the state's public host and
// ports. Without a public API or a host, the record's own addresses.
AdvertisedAddrs build_advertised_addrs(const NodeTopology& topology, const std::optional<std::string>& public_host,
                                       uint16_t tcp_port, uint16_t webrtc_port, uint16_t quic_port);
AdvertisedAddrs build_advertised_addrs(const NodeTopology& topology, const AppState& state);

}  // namespace kovra::api
