/*
 * Drives the protocol handlers with hand-made events and checks what they leave behind: the public
 * address in the topology, the addresses given to the recording network and the captured log
 * lines. Identify events go through the coroutine entry point and are run to their end before a
 * check reads the state. The other handlers are called directly. One test bypasses the handlers
 * and exercises the vote counter alone.
 */
#include "main/events/protocol_events.h"

#include "main/events/test_support.h"

namespace kovra::events {
namespace protocol_events_test {

using testing::fresh_peer;
using testing::run;

// The text must be a valid multiaddr, as value() is taken without a check.
p2p::Multiaddr addr(std::string_view text) { return p2p::Multiaddr::parse(text).value(); }

class ProtocolEventsTest : public testing::NodeFixture {
 protected:
  // Returns only after the handler has finished, so its lock on the topology is released by then.
  void identify(const p2p::PeerId& from, std::string_view observed) {
    run(on_identify_event(ctx_, IdentifyReceived{from, "/kovra/1.0.0", addr(observed), {}}));
  }
  // try_lock is enough here because no handler is running when a test asks.
  std::optional<std::string> public_addr() { return state_.topology->try_lock().value()->public_api_addr; }
};

TEST_F(ProtocolEventsTest, ObservedAddressBecomesPublicOnceTwoPeersAgree) {
  struct Report {
    int peer;  // index into peers
    const char* observed;
  };
  // want holds the bare address; the loop appends the peer id suffix, which differs with each node
  // key.
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::optional<std::string> want;
  };
  const std::string lan = "/ip4/192.168.1.20/tcp/4001";
  const Case cases[] = {
      {"one peer", {{0, "/ip4/192.168.1.20/tcp/4001"}}, std::nullopt},
      {"one peer twice", {{0, "/ip4/192.168.1.20/tcp/4001"}, {0, "/ip4/192.168.1.20/tcp/4001"}}, std::nullopt},
      {"two peers", {{0, "/ip4/192.168.1.20/tcp/4001"}, {1, "/ip4/192.168.1.20/tcp/4001"}}, lan},
      {"two peers, different addresses", {{0, "/ip4/192.168.1.20/tcp/4001"}, {1, "/ip4/192.168.1.21/tcp/4001"}},
       std::nullopt},
      {"loopback", {{0, "/ip4/127.0.0.1/tcp/4001"}, {1, "/ip4/127.0.0.1/tcp/4001"}}, std::nullopt},
      {"loopback prefix", {{0, "/ip4/127.0.0.100/tcp/1"}, {1, "/ip4/127.0.0.100/tcp/1"}}, std::nullopt},
      {"ip6 loopback", {{0, "/ip6/::1/tcp/1"}, {1, "/ip6/::1/tcp/1"}}, std::nullopt},
      {"other 127/8 address", {{0, "/ip4/127.1.2.3/tcp/1"}, {1, "/ip4/127.1.2.3/tcp/1"}}, "/ip4/127.1.2.3/tcp/1"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so both the settled address and the votes must go. Otherwise
    // the "two peers" result would block the cases after it.
    state_.topology->try_lock().value()->public_api_addr.reset();
    loop_.observed_addresses.clear();
    // Two distinct ids per case; a report picks one by index, which lets a case repeat the same
    // peer.
    std::vector<p2p::PeerId> peers{fresh_peer(), fresh_peer()};
    for (const Report& r : c.reports) identify(peers[r.peer], r.observed);
    std::optional<std::string> want;
    if (c.want) want = *c.want + "/p2p/" + self();
    EXPECT_EQ(public_addr(), want) << c.name;
  }
}

TEST_F(ProtocolEventsTest, SettledPublicAddressIsNeverReplaced) {
  // The value is not a multiaddr, which shows that any address already set blocks a new one,
  // whatever its form.
  state_.topology->try_lock().value()->public_api_addr = "configured.example";
  // Three different peers agree here, one more than would settle an unset address.
  for (int i = 0; i < 3; ++i) identify(fresh_peer(), "/ip4/10.0.0.5/tcp/4001");
  EXPECT_EQ(public_addr(), "configured.example");
  // Both lines are written before the handler decides whether to count the report, so a settled
  // address does not silence them.
  EXPECT_EQ(logs_.count("observed address"), 3u);
  EXPECT_EQ(logs_.count("identify info received"), 3u);
}

TEST_F(ProtocolEventsTest, ObservedAddressCandidatesAreBounded) {
  ObservedAddressVotes votes;
  // Each address is new and the reporter is the same, so no candidate can reach agreement. Three
  // times the limit is offered to show that the count stops at kMaxCandidates.
  for (size_t i = 0; i < 3 * ObservedAddressVotes::kMaxCandidates; ++i) {
    EXPECT_FALSE(votes.report("/ip4/10.0.0." + std::to_string(i) + "/tcp/1", "liar"));
  }
  EXPECT_EQ(votes.candidate_count(), ObservedAddressVotes::kMaxCandidates);
}

TEST_F(ProtocolEventsTest, MdnsDiscoveriesFeedTheRoutingTableInOrder) {
  MdnsDiscovered found;
  for (int i = 0; i < 3; ++i) found.peers.emplace_back(fresh_peer(), addr("/ip4/192.168.1." + std::to_string(i) + "/tcp/4001"));
  on_mdns_event(ctx_, found);
  ASSERT_EQ(network_.routing_adds.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Comparing by index checks the order as well as the content.
    EXPECT_EQ(network_.routing_adds[i], found.peers[i].first.to_base58() + " " + found.peers[i].second.to_string());
  }
  EXPECT_EQ(logs_.count("mDNS discovered peer"), 3u);
  on_mdns_event(ctx_, MdnsExpired{found.peers});
  // Still three: expired peers cause no further call to the network.
  EXPECT_EQ(network_.routing_adds.size(), 3u);
  EXPECT_EQ(logs_.count("mDNS peer expired"), 3u);
}

TEST_F(ProtocolEventsTest, RecordedEvents) {
  p2p::PeerId peer = fresh_peer();
  on_relay_server_event(ctx_, RelayReservationAccepted{peer});
  on_relay_server_event(ctx_, RelayReservationDenied{peer});
  // Neither accepted nor denied, so it must add nothing to the two counts of one below.
  on_relay_server_event(ctx_, RelayServerOther{"CircuitClosed"});
  // The old status is left at its default, which renders as "Unknown".
  on_autonat_event(ctx_, AutonatStatusChanged{{}, {NatStatus::Kind::kPublic, addr("/ip4/1.2.3.4/tcp/1")}});
  // A probe is not a status change; the size check on nat below would see a second line.
  on_autonat_event(ctx_, AutonatProbe{});
  run(on_identify_event(ctx_, IdentifyError{peer, "stream reset"}));
  run(on_identify_event(ctx_, IdentifySent{peer}));
  on_ping_event(ctx_, PingEvent{peer, 3, std::chrono::microseconds(250), ""});
  // Without a round-trip time the error text is what gets rendered.
  on_ping_event(ctx_, PingEvent{peer, 4, std::nullopt, "ping timeout"});
  on_dcutr_event(ctx_, DcutrEvent{peer, std::nullopt});
  on_dcutr_event(ctx_, DcutrEvent{peer, std::string("no relayed connection")});
  EXPECT_EQ(logs_.count("relay server: reservation accepted"), 1u);
  EXPECT_EQ(logs_.count("relay server: reservation denied"), 1u);
  auto nat = logs_.with_message("AutoNAT status changed");
  ASSERT_EQ(nat.size(), 1u);
  // The x delimiter is needed because the expected text itself contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  EXPECT_NE(nat[0].find(R"x("new":"Public(/ip4/1.2.3.4/tcp/1)")x"), std::string::npos) << nat[0];
  EXPECT_NE(nat[0].find(R"("old":"Unknown")"), std::string::npos) << nat[0];
  EXPECT_EQ(logs_.count("identify protocol error"), 1u);
  const std::string id = peer.to_base58();
  // count matches the whole message, so these strings fix the exact rendering, spaces included.
  for (const std::string& line : {
           "ping event: Event { peer: " + id + ", connection: 3, result: Ok(250µs) }",
           "ping event: Event { peer: " + id + ", connection: 4, result: Err(ping timeout) }",
           "dcutr event: Event { remote_peer_id: " + id + ", result: Ok(()) }",
           "dcutr event: Event { remote_peer_id: " + id + ", result: Err(no relayed connection) }",
       }) {
    EXPECT_EQ(logs_.count(line), 1u) << line;
  }
}

}  // namespace protocol_events_test
}  // namespace kovra::events
