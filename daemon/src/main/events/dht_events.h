#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "main/events/node_events.h"

namespace kovra::events {

// The start-up step after the listeners are open: dials every bootstrap
// address (unparsable ones skipped), adds those that name a peer to the
// routing table, bootstraps the DHT when the list is not empty and starts
// providing the record of the node's first hosted layer. Failures are
// logged; start-up goes on.
void bootstrap_network(NodeNetwork& network, const std::vector<std::string>& bootstrap_list,
                       const std::string& model_id, uint32_t layer_start);

// Handles one Kademlia event. Providers found for a lookup the tick
// started become short-lived layer-host records; a lookup's entry in
// pending_provider_lookups leaves when its query reports its last step,
// whether it succeeded or failed.
boost::asio::awaitable<void> handle_kademlia_event(EventContext& ctx, KademliaEvent event);

}  // namespace kovra::events
