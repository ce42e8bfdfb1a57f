#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// A message id: the base58 text of the source followed by the decimal
// sequence number. Peers must compute the same function, so it is fixed.
std::string message_id(const PeerId& source, std::uint64_t seqno);

// A message from us, signed with key: from = self, an 8-byte big-endian
// seqno, and the signature. The key field stays empty because an Ed25519
// peer id already carries the key.
pb::Message sign_message(const Ed25519Keypair& key, const PeerId& self, std::string topic,
                         ByteView data, std::uint64_t seqno);

// sign_message() in two steps: the message without its signature, and
// the signature added to it by key (which must be the key of self).
pb::Message unsigned_message(const PeerId& self, std::string topic, ByteView data,
                             std::uint64_t seqno);
void sign_prepared(const Ed25519Keypair& key, pb::Message& message);

// What a received message proved about itself.
struct Verified {
  PeerId source;
  std::uint64_t seqno = 0;
  std::string id;
};

// Who a message claims to come from, read without checking anything but
// the form of the source and sequence number: enough to spot duplicates
// and our own messages before paying for the signature check.
struct Origin {
  PeerId source;
  std::string id;
};
std::optional<Origin> claimed_origin(const pb::Message& message);

// Strict validation: the message needs a source, an 8-byte seqno and a
// valid signature by the source's key (taken from the key field, which
// must then match the source, or else from the peer id itself), and data
// of at most max_data bytes.
Result<Verified> verify_message(const pb::Message& message, std::size_t max_data);

}  // namespace kovra::p2p::gossipsub
