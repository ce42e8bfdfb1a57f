#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::kad {

enum class MessageType { kPutValue = 0, kGetValue = 1, kAddProvider = 2, kGetProviders = 3, kFindNode = 4, kPing = 5 };

enum class ConnectionType { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

// A peer as one node describes it to another.
struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::kNotConnected;

  bool operator==(const PeerInfo&) const = default;
};

// A value record. time_received is the text a node stamps on storing it.
struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;

  bool operator==(const Record&) const = default;
};

// One request or response of the DHT protocol.
struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;

  bool operator==(const Message&) const = default;
};

// The protobuf body of m, without a length prefix.
Bytes encode_message(const Message& m);
// m with its varint length prefix, as it goes on a stream.
Bytes encode_frame(const Message& m);

// Decodes one message body. A body that is not the protobuf, or carries
// an unknown type, is an error. Peers whose id does not parse are left
// out, and so are addresses we cannot read: other nodes relay what third
// parties told them, and one bad entry must not spoil the answer. Of each
// peer, the first max_addresses_per_peer addresses that parse are kept and
// the rest are not parsed at all.
Result<Message> decode_message(ByteView body, std::size_t max_addresses_per_peer = SIZE_MAX);

}  // namespace kovra::p2p::kad
