/*
 * Decides whether an address belongs to the public internet by testing it against fixed ranges,
 * without any lookup or I/O. IPv4 goes through a table of blocks, IPv6 through tests on its
 * leading bytes, and IPv4-mapped IPv6 is handed to the IPv4 side. Multiaddrs are reduced to their
 * first component by leading_ip and then judged the same way. Whether a relay is involved is a
 * separate question that is_global does not answer.
 */
#include "p2p/core/ip_scope.h"

#include <array>
#include <cstdint>

namespace kovra::p2p {

namespace {

struct V4Block {
  std::uint32_t base;
  int prefix;
};

// Packs the octets in host order, the form to_uint() returns, so both can be masked alike.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Every IPv4 block that no host on the public internet is reached at.
constexpr std::array<V4Block, 16> kNonGlobalV4{{
    {v4(0, 0, 0, 0), 8},         // "this network"
    {v4(10, 0, 0, 0), 8},        // private
    {v4(100, 64, 0, 0), 10},     // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},       // loopback
    {v4(169, 254, 0, 0), 16},    // link-local
    {v4(172, 16, 0, 0), 12},     // private
    {v4(192, 0, 0, 0), 24},      // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},      // documentation (TEST-NET-1)
    {v4(192, 88, 99, 0), 24},    // retired 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},    // private
    {v4(198, 18, 0, 0), 15},     // benchmarking
    {v4(198, 51, 100, 0), 24},   // documentation (TEST-NET-2)
    {v4(203, 0, 113, 0), 24},    // documentation (TEST-NET-3)
    {v4(224, 0, 0, 0), 4},       // multicast
    {v4(240, 0, 0, 0), 4},       // reserved, and the broadcast address
    {v4(255, 255, 255, 255), 32},
}};

bool in_block(std::uint32_t a, const V4Block& b) {
  const std::uint32_t mask = b.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - b.prefix);
  return (a & mask) == (b.base & mask);
}

bool is_global_v4(const asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  for (const V4Block& b : kNonGlobalV4) {
    if (in_block(a, b)) return false;
  }
  return true;
}

bool is_global_v6(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) return is_global_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
  const asio::ip::address_v6::bytes_type b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (b[0] == 0xff) return false;                               // multicast
  // The mask ignores the lowest bit, so both fc and fd match.
  if ((b[0] & 0xfe) == 0xfc) return false;                      // unique-local fc00::/7
  // Only the top two bits of the second byte count, so fe80 to febf match here and fec0 to feff on
  // the next line.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;      // site-local fec0::/10
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation 2001:db8::/32
  // Discard-only 100::/64.
  bool discard = b[0] == 0x01 && b[1] == 0x00;
  // Bytes 2 to 7 complete the 64-bit prefix; the host half may hold anything.
  for (int i = 2; i < 8 && discard; ++i) discard = b[i] == 0;
  if (discard) return false;
  // The deprecated IPv4-compatible form ::a.b.c.d says nothing reachable.
  bool compatible = true;
  // Twelve leading zero bytes mark this form; a mapped address has 0xff in bytes 10 and 11.
  for (int i = 0; i < 12 && compatible; ++i) compatible = b[i] == 0;
  return !compatible;
}

}  // namespace

bool is_global(const asio::ip::address& address) {
  return address.is_v4() ? is_global_v4(address.to_v4()) : is_global_v6(address.to_v6());
}

std::optional<asio::ip::address> leading_ip(const Multiaddr& address) {
  if (address.empty()) return std::nullopt;
  const Component& first = address.components().front();
  // The size check guards the fixed-length copy below; a component of another length yields no
  // address.
  if (first.protocol == Protocol::kIp4 && first.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = first.value[i];
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (first.protocol == Protocol::kIp6 && first.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = first.value[i];
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// A relayed address is judged by the relay's IP, so callers that want direct addresses must also
// ask is_relayed.
bool is_global(const Multiaddr& address) {
  const std::optional<asio::ip::address> ip = leading_ip(address);
  return ip.has_value() && is_global(*ip);
}

bool is_relayed(const Multiaddr& address) {
  for (const Component& c : address.components()) {
    if (c.protocol == Protocol::kP2pCircuit) return true;
  }
  return false;
}

}  // namespace kovra::p2p
