#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

// What a peer tells about itself.
struct Info {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;  // how the sender sees us
  std::vector<std::string> protocols;
};

Bytes encode_info(const Info& info);

// Addresses that do not parse are skipped, as peers may speak protocols
// we do not know; a malformed message or key is an error.
Result<Info> decode_info(ByteView message);

}  // namespace kovra::p2p::identify
