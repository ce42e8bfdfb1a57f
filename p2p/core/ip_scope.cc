#include "p2p/core/ip_scope.h"

#include <array>
#include <cstdint>

namespace kovra::p2p {

namespace {

struct V4Range {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// IPv4 ranges that never route on the public internet (IANA special-purpose
// registry, RFC 6890 and its successors).
constexpr std::array<V4Range, 16> kNonGlobalV4{{
    {v4(0, 0, 0, 0), 8},         // "this network", unspecified
    {v4(10, 0, 0, 0), 8},        // private
    {v4(100, 64, 0, 0), 10},     // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},       // loopback
    {v4(169, 254, 0, 0), 16},    // link-local
    {v4(172, 16, 0, 0), 12},     // private
    {v4(192, 0, 0, 0), 24},      // protocol assignments
    {v4(192, 0, 2, 0), 24},      // documentation (TEST-NET-1)
    {v4(192, 88, 99, 0), 24},    // deprecated 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},    // private
    {v4(198, 18, 0, 0), 15},     // benchmarking
    {v4(198, 51, 100, 0), 24},   // documentation (TEST-NET-2)
    {v4(203, 0, 113, 0), 24},    // documentation (TEST-NET-3)
    {v4(224, 0, 0, 0), 4},       // multicast
    {v4(240, 0, 0, 0), 4},       // reserved, and the broadcast address
    {v4(255, 255, 255, 255), 32},
}};

bool in_range(std::uint32_t a, const V4Range& r) {
  const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (a & mask) == (r.network & mask);
}

bool is_global_v4(const boost::asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  for (const auto& r : kNonGlobalV4) {
    if (in_range(a, r)) return false;
  }
  return true;
}

struct V6Range {
  std::array<std::uint8_t, 16> network;
  int prefix;
};

bool in_range(const std::array<std::uint8_t, 16>& a, const V6Range& r) {
  int bits = r.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (r.network[i] & mask)) return false;
  }
  return true;
}

// IPv6 ranges that never route on the public internet, besides loopback,
// unspecified, link-local and multicast, which Asio names itself.
const std::array<V6Range, 6> kNonGlobalV6{{
    {{0x01, 0x00}, 64},                          // discard-only 100::/64
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48},  // benchmarking 2001:2::/48
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation 2001:db8::/32
    {{0x3f, 0xff, 0x00}, 20},                    // documentation 3fff::/20
    {{0xfc}, 7},                                 // unique local fc00::/7
    {{0xfe, 0xc0}, 10},                          // site-local fec0::/10 (deprecated)
}};

bool is_global_v6(const boost::asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) return is_global_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address));
  if (address.is_unspecified() || address.is_loopback() || address.is_link_local() || address.is_multicast()) {
    return false;
  }
  const auto bytes = address.to_bytes();
  for (const auto& r : kNonGlobalV6) {
    if (in_range(bytes, r)) return false;
  }
  return true;
}

}  // namespace

bool is_global_ip(const boost::asio::ip::address& address) {
  return address.is_v4() ? is_global_v4(address.to_v4()) : is_global_v6(address.to_v6());
}

std::optional<boost::asio::ip::address> leading_ip(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.empty()) return std::nullopt;
  if (c[0].protocol == Protocol::kIp4 && c[0].value.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (c[0].protocol == Protocol::kIp6 && c[0].value.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

bool has_global_ip(const Multiaddr& address) {
  const auto ip = leading_ip(address);
  return ip && is_global_ip(*ip);
}

}  // namespace kovra::p2p
