#pragma once

#include <boost/asio/ip/address.hpp>

namespace kovra::runtime {

// The key by which connections from one source are counted against a
// per-source share: an IPv4 address as itself (also when mapped into
// IPv6), an IPv6 one by its /64, since one host is routinely given a
// whole /64 and can pick any address within it.
inline boost::asio::ip::address source_key(const boost::asio::ip::address& source) {
  namespace ip = boost::asio::ip;
  if (!source.is_v6()) return source;
  const ip::address_v6 v6 = source.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

}  // namespace kovra::runtime
