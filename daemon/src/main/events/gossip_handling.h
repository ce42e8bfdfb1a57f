#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "main/events/node_events.h"

namespace kovra::events {

inline constexpr size_t kWorkResultQueueLimit = 128;

// Handles one received gossip message by its topic: signed scout work
// results are checked and queued for GET "/pop-result", credit
// transactions go to the ledger, layer announcements to the layer-host
// directory, forward results addressed to this node to the race pool, and
// training packets to their own handling. Messages on other topics are
// ignored. Never fails outward: every outcome is a state change, a
// publication or a log line.
boost::asio::awaitable<void> handle_gossip_message(EventContext& ctx, GossipMessage message);

// The peer id text of an envelope signer's Ed25519 key given as hex; none
// when the text is not such a key.
std::optional<std::string> signer_peer_id_text(std::string_view signer_pubkey_hex);

}  // namespace kovra::events
