#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "main/events/node_events.h"

namespace kovra::events {

// The handlers of the four request-response protocols, one per member.

// "PING" is answered "PONG" and marks the peer verified; a response marks
// it seen (and verified when it is "PONG"). The exchange's entry in
// pending_handshakes leaves when the response or a failure arrives.
boost::asio::awaitable<void> handle_handshake_event(EventContext& ctx, Handshake::Event event);

// Every event is only logged; requests are never answered.
boost::asio::awaitable<void> handle_verify_event(EventContext& ctx, Verify::Event event);

// A work request is checked like any other and published on "kovra-work";
// the answer says what happened: "published kovra-work", "rejected:
// <reason>" or "publish failed: <error>".
boost::asio::awaitable<void> handle_control_event(EventContext& ctx, Control::Event event);

// Serves head, range and hash-probe requests from the ledger, and applies
// the transactions of range responses to it (and its WAL).
boost::asio::awaitable<void> handle_ledger_sync_event(EventContext& ctx, LedgerSync::Event event);

// The debug line of a verify event, for the log.
std::string verify_event_text(const Verify::Event& event);

}  // namespace kovra::events
