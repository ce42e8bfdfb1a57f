#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
// Longest message body read or written; libp2p peers refuse more.
inline constexpr std::size_t kMaxMessageSize = 4096;

enum class MessageType { kConnect = 100, kSync = 300 };

// CONNECT carries the sender's addresses; SYNC carries none.
struct Message {
  MessageType type = MessageType::kConnect;
  std::vector<Multiaddr> addresses;

  bool operator==(const Message&) const = default;
};

// The protobuf body, without its length prefix. Addresses are dropped from
// the end until the body fits in kMaxMessageSize.
Bytes encode(const Message& message);

// An error when body does not parse or has no known type. Addresses that
// are not valid multiaddrs are skipped: one bad entry should not cost the
// others.
Result<Message> decode(ByteView body);

}  // namespace kovra::p2p::dcutr
