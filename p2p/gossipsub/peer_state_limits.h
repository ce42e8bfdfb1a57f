#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra::p2p::gossipsub {

// The longest message id a valid message can have: the base58 text of the
// longest peer id we accept (an identity multihash of a 42-byte key, 44
// bytes in all, at most 61 base58 characters), then up to 20 decimal digits
// of the 64-bit sequence number. A longer id names no message anyone can
// send, so it is dropped wherever a peer hands us one.
inline constexpr std::size_t kMaxPeerIdBytes = 44;
inline constexpr std::size_t kMaxPeerIdText = kMaxPeerIdBytes * 138 / 100 + 1;
inline constexpr std::size_t kMaxMessageIdLength = kMaxPeerIdText + 20;

// What the router keeps because a peer said so: its subscriptions, its
// IDONTWANT ids, the ids we asked it for, its backoffs. None of these is
// observable by peers unless they abuse the node; honest peers stay far
// below every value. Entries are counted as the bytes they name plus what
// the container spends on each (node, string header, heap block), so a
// flood of tiny entries is counted too.
struct PeerStateLimits {
  // Subscriptions. Topics the node follows are always recorded (there are
  // only as many as we choose); others past any bound are ignored, which
  // costs the peer nothing but our publishing to topics we do not follow.
  std::size_t max_topics_per_peer = 1'000;
  std::size_t max_topic_length = 512;
  std::size_t max_subscription_bytes = 32u << 20;  // all peers together

  // IDONTWANT ids (the count per peer is Config::max_idontwant_per_peer).
  std::size_t max_idontwant_bytes_per_peer = 2u << 20;
  std::size_t max_idontwant_bytes = 64u << 20;  // all peers together

  // Ids we asked for with IWANT and wait for, all peers together (one peer
  // is held to what its IHAVEs may earn per heartbeat).
  std::size_t max_iwant_promises = 65'536;

  // GRAFTs for topics we do not follow answered with a PRUNE, per peer and
  // heartbeat; the rest go unanswered, so a flood of them cannot fill the
  // peer's send queue with refusals.
  std::size_t max_unfollowed_graft_replies = 64;

  // The longest backoff a PRUNE may ask of us; longer ones are cut to it.
  std::uint64_t max_prune_backoff_ms = 3'600'000;
  // Backoffs of peers that left, kept so that one that returns is still
  // refused inside its backoff; past this the one ending soonest goes.
  std::size_t max_departed_backoffs = 32'768;
};

// Bytes one entry of a set or map of strings takes beyond its text.
inline constexpr std::size_t kEntryOverhead = 96;

// What the router holds for peers at this moment, for tests and benches.
struct PeerStateSizes {
  std::size_t subscriptions = 0;
  std::size_t subscription_bytes = 0;
  std::size_t backoffs = 0;
  std::size_t departed_backoffs = 0;
  std::size_t idontwant_ids = 0;
  std::size_t idontwant_bytes = 0;
  std::size_t iwant_promises = 0;
};

}  // namespace kovra::p2p::gossipsub
