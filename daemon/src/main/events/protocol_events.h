#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "main/events/node_events.h"

namespace kovra::events {

// The members whose events the node mostly just records. Identify also
// settles the node's public address, and mDNS feeds the routing table.

void on_relay_server_event(EventContext& ctx, const RelayServerEvent& event);
void on_dcutr_event(EventContext& ctx, const DcutrEvent& event);
void on_autonat_event(EventContext& ctx, const AutonatEvent& event);
void on_ping_event(EventContext& ctx, const PingEvent& event);
void on_mdns_event(EventContext& ctx, const MdnsEvent& event);

// A received identification logs the peer's protocol version and the
// address under which it sees this node. While the node has no public
// address, an observed address that is not loopback becomes it
// (address + "/p2p/" + own peer id) once two different peers reported it.
boost::asio::awaitable<void> on_identify_event(EventContext& ctx, IdentifyEvent event);

// Debug renderings for the log lines.
std::string nat_status_text(const NatStatus& status);
std::string ping_event_text(const PingEvent& event);
std::string dcutr_event_text(const DcutrEvent& event);

}  // namespace kovra::events
