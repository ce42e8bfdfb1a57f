/*
 * Reduces an IP address to the bytes that limits count it under; the Multiaddr overload picks out
 * a leading IP component and hands its raw value to the byte overload.
 */
#include "p2p/core/source_address.h"

#include <algorithm>

#include "runtime/ip_source.h"

namespace kovra::p2p {

Bytes source_address_key(ByteView ip) {
  namespace aip = boost::asio::ip;
  if (ip.size() == 4) return Bytes(ip.begin(), ip.end());
  if (ip.size() != 16) return Bytes(ip.begin(), ip.end());
  aip::address_v6::bytes_type raw{};
  std::copy(ip.begin(), ip.end(), raw.begin());
  // One rule for what counts as one source, shared with the connection caps.
  const aip::address key = runtime::source_key(aip::address_v6(raw));
  if (key.is_v4()) {
    const auto v4 = key.to_v4().to_bytes();
    return Bytes(v4.begin(), v4.end());
  }
  const auto v6 = key.to_v6().to_bytes();
  return Bytes(v6.begin(), v6.begin() + 8);
}

std::optional<Bytes> source_address_key(const Multiaddr& remote) {
  const auto& parts = remote.components();
  if (parts.empty()) return std::nullopt;
  if (parts[0].protocol != Protocol::kIp4 && parts[0].protocol != Protocol::kIp6) return std::nullopt;
  // The value goes on as raw address bytes, so port and transport never affect the key.
  return source_address_key(ByteView(parts[0].value));
}

}  // namespace kovra::p2p
