#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "p2p/core/peer_id.h"

namespace kovra::events {

inline constexpr size_t kBackwardGradientLimit = 128;
inline constexpr size_t kBrowserWorkQueueLimit = 2048;

// True only when text is present and equal, byte for byte, to the base58
// form of peer.
bool peer_id_text_eq(const std::optional<std::string>& text, const p2p::PeerId& peer);

// Handles one message of "kovra-forward-pass" or "kovra-backward-pass"; the
// packet's own type decides, not the topic. Gradients are logged and kept
// (newest 128). An activation addressed to this node goes, obfuscated, to
// a browser host serving the node's model when its chunk holds a tensor
// frame, and is otherwise published straight back to its sender as a
// forward result.
boost::asio::awaitable<void> handle_training_packet(EventContext& ctx, std::string_view data);

}  // namespace kovra::events
