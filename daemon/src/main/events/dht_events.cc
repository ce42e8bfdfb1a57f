/*
 * Keeps the node's picture of which peers host which layer in step with the DHT. Start-up fills
 * the routing table and publishes the local record; after that, query events bring in batches of
 * providers. A batch is matched by query id to its entry in LoopState and then written to the
 * layer-host directory, so a batch whose id has no entry is dropped.
 */
#include "main/events/dht_events.h"

#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "network/layer_host_directory.h"
#include "node/peer_identity.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

// The whole batch shares one `now`, so its records expire together. A provider record speaks for a
// single layer, hence the same start and end: a lookup for layer 2 stores the range 2 to 2.
boost::asio::awaitable<void> store_providers(EventContext& ctx, const ProviderLookup& lookup,
                                             const std::vector<p2p::PeerId>& providers) {
  u128 now = now_ms();
  auto hosts = co_await ctx.state.layer_hosts->lock();
  for (const p2p::PeerId& provider : providers) {
    hosts->upsert(network::LayerHostAnnouncement{lookup.model_id, lookup.layer, lookup.layer, provider.to_base58(), now,
                                                 now + kLayerRecordTtlMs},
                  now);
  }
  hosts->prune_expired(now);
}

boost::asio::awaitable<void> on_query_progressed(EventContext& ctx, KademliaQueryProgressed q) {
  if (std::holds_alternative<StartProvidingOk>(q.result)) {
    log::debug(kTarget, "kademlia start_providing succeeded");
  } else if (auto* found = std::get_if<ProvidersFound>(&q.result)) {
    auto it = ctx.loop.pending_provider_lookups.find(q.id);
    if (it != ctx.loop.pending_provider_lookups.end()) {
      // A copy stays valid while store_providers is suspended on the directory's lock, whatever
      // happens to the map entry.
      ProviderLookup lookup = it->second;
      co_await store_providers(ctx, lookup, found->providers);
    }
  } else if (std::holds_alternative<ProvidersFinished>(q.result)) {
    // This result ends the lookup even when q.last is false; when both hold, the second erase
    // below finds nothing and does no harm.
    ctx.loop.pending_provider_lookups.erase(q.id);
  } else {
    // An alternative added to the variant without its own branch above would make this std::get
    // throw std::bad_variant_access.
    log::debug(kTarget, "kademlia query progressed", {{"other", std::get<OtherQueryResult>(q.result).description}});
  }
  // A query that ends, in success or failure, reports nothing more, so its
  // entry would otherwise stay for the life of the process.
  if (q.last) ctx.loop.pending_provider_lookups.erase(q.id);
}

}  // namespace

void bootstrap_network(NodeNetwork& network, const std::vector<std::string>& bootstrap_list,
                       const std::string& model_id, uint32_t layer_start) {
  for (const std::string& text : bootstrap_list) {
    Result<p2p::Multiaddr> address = p2p::Multiaddr::parse(text);
    if (!address.ok()) continue;
    log::info(kTarget, "dialing bootstrap peer", {{"addr", address->to_string()}});
    // An address the node cannot dial (a transport it lacks, a name that
    // never resolves) fails here, before any event could say so.
    if (Status dialled = network.dial(*address); !dialled.ok()) {
      std::optional<p2p::PeerId> peer = node::peer_id_from_multiaddr(*address);
      const std::string shown = peer ? "Some(PeerId(\"" + peer->to_base58() + "\"))" : "None";
      log::warn(kTarget, "outgoing connection error", {{"peer_id", shown}, {"error", dialled.error().message()}});
    }
    // Does not depend on the dial's outcome: a peer whose dial was refused still enters the
    // routing table.
    if (std::optional<p2p::PeerId> peer = node::peer_id_from_multiaddr(*address)) {
      network.kademlia_add_address(*peer, *address);
    }
  }
  if (!bootstrap_list.empty()) {
    Result<QueryId> started = network.kademlia_bootstrap();
    if (!started.ok()) log::warn(kTarget, "failed to bootstrap Kademlia DHT", {{"e", started.error().message()}});
  }
  Result<QueryId> providing = network.kademlia_start_providing(network::layer_record_key(model_id, layer_start));
  if (!providing.ok()) {
    log::warn(kTarget, "failed to publish local layer provider record", {{"e", providing.error().message()}});
  }
}

boost::asio::awaitable<void> handle_kademlia_event(EventContext& ctx, KademliaEvent event) {
  if (auto* q = std::get_if<KademliaQueryProgressed>(&event)) {
    co_await on_query_progressed(ctx, std::move(*q));
    co_return;
  }
  log::debug(kTarget, "kademlia event", {{"other", std::get<KademliaOtherEvent>(event).description}});
}

}  // namespace kovra::events
