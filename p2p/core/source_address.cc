#include "p2p/core/source_address.h"

#include <algorithm>

namespace kovra::p2p {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Bytes source_address_key(ByteView ip) {
  if (ip.size() != 16) return Bytes(ip.begin(), ip.end());
  if (std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return Bytes(ip.begin() + 12, ip.end());
  return Bytes(ip.begin(), ip.begin() + 8);
}

std::optional<Bytes> source_address_key(const Multiaddr& remote) {
  const auto& parts = remote.components();
  if (parts.empty()) return std::nullopt;
  if (parts[0].protocol != Protocol::kIp4 && parts[0].protocol != Protocol::kIp6) return std::nullopt;
  return source_address_key(ByteView(parts[0].value));
}

}  // namespace kovra::p2p
