#pragma once

#include <chrono>
#include <string_view>

namespace kovra::p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::string_view kGroup = "224.0.0.251";

// Settings of mDNS discovery; IPv4 only.
struct Config {
  // How often the network is asked who is there.
  std::chrono::milliseconds query_interval{5 * 60 * 1000};
  // How long the records we announce live at their receivers.
  std::chrono::milliseconds ttl{6 * 60 * 1000};
};

}  // namespace kovra::p2p::mdns
