/*
 * Exercises the start-up step and the Kademlia event handler on a recording network, without a
 * real swarm. A query is simulated by placing an entry in pending_provider_lookups by hand and
 * then feeding events with the same id. The results are read from the layer-host directory, the
 * pending map and the captured log.
 */
#include "main/events/dht_events.h"

#include "core/clock.h"
#include "main/events/test_support.h"

namespace kovra::events {
namespace dht_events_test {

using testing::fresh_peer;
using testing::run;

class DhtEventsTest : public testing::NodeFixture {
 protected:
  void progress(QueryId id, decltype(KademliaQueryProgressed::result) result, bool last) {
    run(handle_kademlia_event(ctx_, KademliaQueryProgressed{id, std::move(result), last}));
  }
  // The directory is asked for the layer after the one given, so passing 1 finds the records that
  // start at layer 2. Entries are copied out because the lock is released on return.
  std::vector<network::LayerHostAnnouncement> layer_two_hosts() {
    std::vector<network::LayerHostAnnouncement> out;
    auto hosts = state_.layer_hosts->try_lock().value();
    for (const auto* a : hosts->entries_for_next_layer("default-model", 1)) out.push_back(*a);
    return out;
  }
};

TEST_F(DhtEventsTest, Bootstrap) {
  p2p::PeerId peer = fresh_peer();
  std::string with_id = "/ip4/127.0.0.1/tcp/4001/p2p/" + peer.to_base58();
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::vector<std::string> dials;
    size_t routing_adds;
    int bootstraps;
    bool warned;
  };
  // In the second case both good addresses are dialled, but neither names a peer. The routing
  // table stays empty and the attempted bootstrap ends in the warning.
  const Case cases[] = {
      {"empty list", {}, {}, 0, 0, false},
      {"no peer ids", {"/ip4/127.0.0.1/tcp/4001", "not an address", "/ip4/127.0.0.1/tcp/4002"},
       {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4002"}, 0, 1, true},
      {"with a peer id", {"garbage", with_id}, {with_id}, 1, 1, false},
  };
  for (const Case& c : cases) {
    testing::RecordingNetwork net(fresh_peer());
    logs_.clear();
    bootstrap_network(net, c.list, "default-model", 0);
    EXPECT_EQ(net.dials, c.dials) << c.name;
    EXPECT_EQ(net.routing_adds.size(), c.routing_adds) << c.name;
    EXPECT_EQ(net.bootstraps, c.bootstraps) << c.name;
    EXPECT_EQ(logs_.count("failed to bootstrap Kademlia DHT"), c.warned ? 1u : 0u) << c.name;
    // Holds for the empty list too: publishing the local record does not depend on having anyone
    // to bootstrap from.
    EXPECT_EQ(net.provided, std::vector<std::string>{"kovra/layer/default-model/0"}) << c.name;
  }
}

TEST_F(DhtEventsTest, ProvidersBecomeShortLivedLayerRecords) {
  loop_.pending_provider_lookups[5] = {"default-model", 2};
  p2p::PeerId a = fresh_peer(), b = fresh_peer();
  u128 before = now_ms();
  progress(5, ProvidersFound{"kovra/layer/default-model/2", {a, b}}, false);
  auto hosts = layer_two_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  for (const auto& h : hosts) {
    EXPECT_EQ(h.layer_start, 2u);
    EXPECT_EQ(h.layer_end, 2u);
    EXPECT_GE(h.announced_at_ms, before);
    EXPECT_EQ(h.expires_at_ms - h.announced_at_ms, kLayerRecordTtlMs);
  }
  EXPECT_EQ(loop_.pending_provider_lookups.count(5), 1u) << "one lookup reports several batches";

  // The same provider again: still one record, with the later expiry.
  u128 first_expiry = hosts[0].expires_at_ms;
  // The key "k" matches no real record. The layer comes from the pending entry for id 5, so the
  // batch still lands on layer 2.
  progress(5, ProvidersFound{"k", {a}}, false);
  hosts = layer_two_hosts();
  EXPECT_EQ(hosts.size(), 2u);
  for (const auto& h : hosts) {
    if (h.peer_id == a.to_base58()) {
      EXPECT_GE(h.expires_at_ms, first_expiry);
    }
  }
  progress(5, ProvidersFinished{}, true);
  EXPECT_TRUE(loop_.pending_provider_lookups.empty());

  // A batch for a lookup that is no longer pending changes nothing.
  progress(5, ProvidersFound{"k", {fresh_peer()}}, false);
  EXPECT_EQ(layer_two_hosts().size(), 2u);
}

TEST_F(DhtEventsTest, PendingLookupsLeaveWhenTheirQueryEnds) {
  struct Case {
    const char* name;
    decltype(KademliaQueryProgressed::result) result;
    bool last;
    bool still_pending;
  };
  // An entry can leave in two ways, by the `last` flag or by the ProvidersFinished type. The empty
  // last batch tests the first alone, the "finished" row the second alone, and the intermediate
  // step has neither and stays.
  const Case cases[] = {
      {"failed lookup", OtherQueryResult{"GetProviders(Err(Timeout))"}, true, false},
      {"last batch", ProvidersFound{"k", {}}, true, false},
      {"finished", ProvidersFinished{}, false, false},
      {"intermediate step", OtherQueryResult{"step"}, false, true},
  };
  for (const Case& c : cases) {
    loop_.pending_provider_lookups = {{9, {"default-model", 2}}};
    progress(9, c.result, c.last);
    EXPECT_EQ(loop_.pending_provider_lookups.count(9), c.still_pending ? 1u : 0u) << c.name;
  }
  // The log is not cleared between cases, and two of the four carry an OtherQueryResult: the
  // failed lookup and the intermediate step.
  EXPECT_EQ(logs_.count("kademlia query progressed"), 2u);
}

TEST_F(DhtEventsTest, OtherEventsAreLoggedAtDebug) {
  run(handle_kademlia_event(ctx_, KademliaOtherEvent{"RoutingUpdated { peer: x }"}));
  // No lookup with id 1 is pending, so the erase on the last step has nothing to remove.
  progress(1, StartProvidingOk{"k"}, true);
  EXPECT_EQ(logs_.count("kademlia event"), 1u);
  EXPECT_EQ(logs_.count("kademlia start_providing succeeded"), 1u);
}

}  // namespace dht_events_test
}  // namespace kovra::events
