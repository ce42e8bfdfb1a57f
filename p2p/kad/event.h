#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/kad/config.h"
#include "p2p/kad/responder.h"

namespace kovra::p2p::kad {

using QueryId = std::uint64_t;

// Where a query is: step 1 is its first report; last is set on the final
// one, after which the query id is not used again.
struct ProgressStep {
  std::uint32_t count = 1;
  bool last = false;
};

// What a query reports. An empty error means the step succeeded.
namespace result {
struct Bootstrap {
  // The peer whose lookup this step finished, and how many lookups remain.
  std::optional<PeerId> peer;
  std::uint32_t remaining = 0;
  std::string error;
};
struct GetClosestPeers {
  Bytes key;
  std::vector<PeerId> peers;
  std::string error;
};
// A batch of providers not reported before; on the last step providers
// may be empty. A failed lookup (time-out before it finished) carries an
// error.
struct GetProviders {
  Bytes key;
  std::vector<PeerId> providers;
  std::string error;
};
struct StartProviding {
  Bytes key;
  std::string error;
};
struct RepublishProvider {
  Bytes key;
  std::string error;
};
struct GetRecord {
  Bytes key;
  std::optional<Bytes> value;
  std::optional<PeerId> from;
  std::string error;
};
struct PutRecord {
  Bytes key;
  std::size_t stored_at = 0;  // peers that took the record
  std::string error;
};
// Replication of a stored record or republication of one of ours.
struct RepublishRecord {
  Bytes key;
  std::size_t stored_at = 0;
  std::string error;
};
}  // namespace result

using QueryResult = std::variant<result::Bootstrap, result::GetClosestPeers, result::GetProviders,
                                 result::StartProviding, result::RepublishProvider, result::GetRecord,
                                 result::PutRecord, result::RepublishRecord>;

namespace events {
// A query this node started made progress.
struct OutboundQueryProgressed {
  QueryId id = 0;
  QueryResult result;
  ProgressStep step;
};
// A peer entered the routing table (is_new_peer) or its entry changed;
// old_peer was evicted to make room.
struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
  std::size_t bucket = 0;
  std::optional<PeerId> old_peer;
};
// A peer we spoke with could not be added: we know no address of it.
struct UnroutablePeer {
  PeerId peer;
};
// A peer waits for a place in a full bucket.
struct PendingRoutablePeer {
  PeerId peer;
  Multiaddr address;
};
// A peer asked us something (server mode only).
struct InboundRequestServed {
  InboundRequest request;
};
struct ModeChanged {
  Mode mode;
};
}  // namespace events

using Event = std::variant<events::OutboundQueryProgressed, events::RoutingUpdated, events::UnroutablePeer,
                           events::PendingRoutablePeer, events::InboundRequestServed, events::ModeChanged>;

// Debug renderings for logs.
std::string to_string(const QueryResult& r);
std::string to_string(const Event& e);

}  // namespace kovra::p2p::kad
