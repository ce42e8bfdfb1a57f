/*
 * Cuts an address down to a key for the party behind it, with a prefix that keeps the IP families
 * apart.
 */
#include "p2p/autonat/ip_group.h"

#include "p2p/core/ip_scope.h"

namespace kovra::p2p::autonat {

std::optional<IpGroup> ip_group(const Multiaddr& address) {
  if (is_relayed(address)) return std::nullopt;
  const std::optional<asio::ip::address> ip = leading_ip(address);
  if (!ip) return std::nullopt;
  if (ip->is_v4() || ip->to_v6().is_v4_mapped()) {
    const auto v4 = ip->is_v4() ? ip->to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    return "4:" + v4.to_string();
  }
  // The first 8 of 16 bytes are the /64; they go in raw, so the key is not printable.
  const auto b = ip->to_v6().to_bytes();
  return "6:" + std::string(b.begin(), b.begin() + 8);
}

}  // namespace kovra::p2p::autonat
