/*
 * Logs the events of the relay server, DCUtR, AutoNAT, ping, mDNS and identify protocols, and lets
 * two of them change state. mDNS discoveries go straight to the Kademlia table, while identify
 * reports collect in ctx.loop.observed_addresses until one of them is written to
 * topology->public_api_addr. The identify path is a coroutine because it waits for the topology
 * lock; the other handlers finish within the call. The text helpers at the end touch no state.
 */
#include "main/events/protocol_events.h"

#include "core/log.h"
#include "main/log_target.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

bool is_loopback_text(std::string_view address) {
  return address.starts_with("/ip4/127.0.0.1") || address.starts_with("/ip6/::1");
}

boost::asio::awaitable<void> on_identify_received(EventContext& ctx, const IdentifyReceived& info) {
  std::string peer = info.peer.to_base58();
  std::string observed = info.observed_addr.to_string();
  log::info(kTarget, "identify info received", {{"peer_id", peer}, {"protocol_version", info.protocol_version}});
  log::info(kTarget, "observed address", {{"peer_id", peer}, {"observed_addr", observed}});
  // Leaving before the lock means such a report neither waits for the topology nor casts a vote.
  if (observed.empty() || is_loopback_text(observed)) co_return;
  auto topology = co_await ctx.state.topology->lock();
  // The guard lives until the coroutine ends, so this check and the assignment below happen under
  // one hold of the lock.
  if (topology->public_api_addr) co_return;
  // The same peer reporting an address again adds nothing: A, A leaves this false, and a following
  // B makes it true.
  if (!ctx.loop.observed_addresses.report(observed, peer)) co_return;
  topology->public_api_addr = observed + "/p2p/" + ctx.network.local_peer_id().to_base58();
  // The remaining candidates are moot, since the check above stops reports while an address is
  // set.
  ctx.loop.observed_addresses.clear();
}

}  // namespace

void on_relay_server_event(EventContext&, const RelayServerEvent& event) {
  if (auto* a = std::get_if<RelayReservationAccepted>(&event)) {
    log::info(kTarget, "relay server: reservation accepted", {{"src_peer_id", a->src_peer_id.to_base58()}});
  } else if (auto* d = std::get_if<RelayReservationDenied>(&event)) {
    log::warn(kTarget, "relay server: reservation denied", {{"src_peer_id", d->src_peer_id.to_base58()}});
  }
}

void on_dcutr_event(EventContext&, const DcutrEvent& event) {
  log::debug(kTarget, "dcutr event: " + dcutr_event_text(event));
}

void on_autonat_event(EventContext&, const AutonatEvent& event) {
  if (auto* c = std::get_if<AutonatStatusChanged>(&event)) {
    log::info(kTarget, "AutoNAT status changed",
              {{"old", nat_status_text(c->old_status)}, {"new", nat_status_text(c->new_status)}});
  }
}

void on_ping_event(EventContext&, const PingEvent& event) {
  log::debug(kTarget, "ping event: " + ping_event_text(event));
}

void on_mdns_event(EventContext& ctx, const MdnsEvent& event) {
  if (auto* found = std::get_if<MdnsDiscovered>(&event)) {
    for (const auto& [peer, address] : found->peers) {
      log::info(kTarget, "mDNS discovered peer", {{"peer_id", peer.to_base58()}, {"multiaddr", address.to_string()}});
      ctx.network.kademlia_add_address(peer, address);
    }
  } else {
    // Expiry leaves the Kademlia table as it is. std::get throws for any other alternative, so a
    // further kind of mDNS event would need its own branch.
    for (const auto& [peer, address] : std::get<MdnsExpired>(event).peers) {
      log::debug(kTarget, "mDNS peer expired", {{"peer_id", peer.to_base58()}});
    }
  }
}

// The event is taken by value so that it lives in the coroutine frame; info points into it across
// the co_await.
boost::asio::awaitable<void> on_identify_event(EventContext& ctx, IdentifyEvent event) {
  if (auto* info = std::get_if<IdentifyReceived>(&event)) {
    co_await on_identify_received(ctx, *info);
  } else if (auto* e = std::get_if<IdentifyError>(&event)) {
    log::warn(kTarget, "identify protocol error", {{"peer_id", e->peer.to_base58()}, {"error", e->error}});
  }
}

std::string nat_status_text(const NatStatus& status) {
  switch (status.kind) {
    case NatStatus::Kind::kPrivate:
      return "Private";
    case NatStatus::Kind::kPublic:
      // A public status without an address renders as "Public()".
      return "Public(" + (status.address ? status.address->to_string() : std::string()) + ")";
    case NatStatus::Kind::kUnknown:
      break;
  }
  return "Unknown";
}

std::string ping_event_text(const PingEvent& event) {
  // The presence of rtt decides the outcome, and error is read only without it. The count is
  // printed as it stands, so the unit in the text must match the duration type of rtt.
  std::string result = event.rtt ? "Ok(" + std::to_string(event.rtt->count()) + "µs)" : "Err(" + event.error + ")";
  return "Event { peer: " + event.peer.to_base58() + ", connection: " + std::to_string(event.connection) +
         ", result: " + result + " }";
}

std::string dcutr_event_text(const DcutrEvent& event) {
  std::string result = event.error ? "Err(" + *event.error + ")" : "Ok(())";
  return "Event { remote_peer_id: " + event.remote_peer_id.to_base58() + ", result: " + result + " }";
}

}  // namespace kovra::events
