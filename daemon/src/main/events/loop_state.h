#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/int128.h"
#include "main/events/node_events.h"
#include "main/events/observed_address_votes.h"
#include "p2p/core/peer_id.h"

namespace kovra::events {

// Lifetime of the node's own layer announcement and of the directory
// records made from DHT provider results.
inline constexpr u128 kLayerRecordTtlMs = 60000;

// The layer a provider lookup asks about.
struct ProviderLookup {
  std::string model_id;
  uint32_t layer = 0;
};

// What the event loop keeps between events and shares with nobody. The
// handlers read and change it while they run on the loop's task, so it
// needs no lock.
struct LoopState {
  // Filled by the maintenance tick when it starts a lookup; an entry leaves
  // when its query reports its last step, successful or not.
  std::unordered_map<QueryId, ProviderLookup> pending_provider_lookups;
  // Outbound handshake request id to the peer it went to; filled when a
  // connection is accepted, emptied when the exchange answers or fails.
  std::unordered_map<RequestId, p2p::PeerId> pending_handshakes;
  // Observed addresses of this node reported by identify, until one of
  // them becomes the public address.
  ObservedAddressVotes observed_addresses;
};

}  // namespace kovra::events
