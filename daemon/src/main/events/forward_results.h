#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ledger/state/credit_tx.h"
#include "main/events/event_context.h"
#include "network/tensor_types.h"
#include "p2p/core/peer_id.h"

namespace kovra::events {

// Handles one forward result addressed to this node. `author` is the peer
// that signed the gossip message; an activation whose source_peer_id is not
// its author is refused before the race is looked at. The first valid
// answer of a race wins and is paid one credit (see pay_race_winner).
boost::asio::awaitable<void> on_forward_result(EventContext& ctx, network::ForwardPassActivation activation,
                                               std::optional<p2p::PeerId> author);

// Pays the winner of a race one credit: a transaction signed with the node
// key, nonce from AppState::credit_nonce, applied to the node's own ledger
// and written to its WAL. It is published on "kovra-ledger-tx" only when
// the ledger accepted it, so the node never gossips a payment it does not
// hold itself. Returns the transaction when it was accepted.
boost::asio::awaitable<std::optional<ledger::ComputeCreditTx>> pay_race_winner(
    EventContext& ctx, const network::ForwardPassActivation& activation);

}  // namespace kovra::events
