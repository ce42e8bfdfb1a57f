/*
 * Checks how the addresses for a probe are chosen, without a network or a swarm. Textual addresses
 * are parsed, run through the candidate builder and compared as text, order included. The last
 * test feeds reports straight into the store of observations, to pin down when an address counts
 * as confirmed and which ones survive when the store is full.
 */
#include "p2p/autonat/candidates.h"
#include "p2p/autonat/observed_addresses.h"

#include <gtest/gtest.h>

namespace kovra::p2p::autonat {
namespace candidates_test {

std::vector<Multiaddr> addrs(const std::vector<const char*>& texts) {
  std::vector<Multiaddr> out;
  for (const char* t : texts) out.push_back(Multiaddr::parse(t).value());
  return out;
}

std::vector<std::string> texts(const std::vector<Multiaddr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

TEST(AutonatCandidates, ObservedGlobalAddressesAreProbedOnTheListenPorts) {
  struct Case {
    const char* label;
    std::vector<const char*> listen;
    std::vector<const char*> observed;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {"private listeners behind a NAT: only what peers see, on the listen ports",
       {"/ip4/10.77.0.2/tcp/4001", "/ip4/10.77.0.2/tcp/4101/ws", "/ip4/10.77.0.2/udp/4001/quic-v1"},
       {"/ip4/11.77.0.100/tcp/53211", "/ip4/11.77.0.100/udp/40007/quic-v1"},
       {"/ip4/11.77.0.100/tcp/4001", "/ip4/11.77.0.100/tcp/4101/ws", "/ip4/11.77.0.100/udp/4001/quic-v1"}},
      {"global listeners first, an observed address that matches them once",
       {"/ip4/11.77.0.10/tcp/4001", "/ip4/127.0.0.1/tcp/4001"},
       {"/ip4/11.77.0.10/tcp/40123", "/ip4/11.77.0.200/tcp/40124"},
       {"/ip4/11.77.0.10/tcp/4001", "/ip4/11.77.0.200/tcp/4001"}},
      {"non-global observations are never asked about",
       {"/ip4/10.0.0.2/tcp/4001"},
       {"/ip4/192.168.1.5/tcp/1", "/ip4/203.0.113.7/tcp/2", "/ip4/127.0.0.1/tcp/3"},
       {}},
      {"no listener of the observed transport: nothing to move it onto",
       {"/ip4/10.0.0.2/udp/4001/quic-v1"},
       {"/ip4/11.77.0.100/tcp/53211"},
       {}},
      {"relayed observations and peer ids",
       {"/ip4/10.0.0.2/tcp/4001"},
       {"/ip4/11.0.0.9/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
        "/ip4/11.0.0.8/tcp/999/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
       {"/ip4/11.0.0.8/tcp/4001"}},
      {"nothing observed: the global listeners alone",
       {"/ip4/11.77.0.10/tcp/4001", "/ip4/10.0.0.2/tcp/4002"},
       {},
       {"/ip4/11.77.0.10/tcp/4001"}},
  };
  for (const Case& c : cases) {
    // The limit of 16 is above the longest expected list, so the cap plays no part here.
    EXPECT_EQ(texts(probe_candidates(addrs(c.listen), addrs(c.observed), 16)),
              texts(addrs(c.expected)))
        << c.label;
  }
}

TEST(AutonatCandidates, AtMostLimitAddresses) {
  std::vector<Multiaddr> observed;
  for (int i = 1; i <= 40; ++i) observed.push_back(Multiaddr::parse("/ip4/11.0.0." + std::to_string(i) + "/tcp/9").value());
  const auto listen = addrs({"/ip4/10.0.0.2/tcp/4001"});
  const auto got = probe_candidates(listen, observed, 16);
  ASSERT_EQ(got.size(), 16u);
  // The private listener takes no slot, and the 40 moved addresses are cut from the back, so the
  // first one observed stays in front.
  EXPECT_EQ(got.front().to_string(), "/ip4/11.0.0.1/tcp/4001");
}


// An observed address is asked about only once peers of two IP groups
// report it; the ports they saw differ (each connection's own) and do not
// make it another address.
TEST(AutonatCandidates, AnObservedAddressNeedsReportersOfTwoIpGroups) {
  ObservedAddresses observed(8, 2);
  const auto one = *Multiaddr::parse("/ip4/11.77.0.100/tcp/53211");
  // Twenty ports seen by one group still make one reporter, so this address stays unconfirmed.
  for (int i = 0; i < 20; ++i) observed.report(*Multiaddr::parse("/ip4/11.77.0.66/tcp/" + std::to_string(9000 + i)),
                                               "4:11.77.0.5");
  observed.report(one, "4:11.77.0.5");
  EXPECT_TRUE(observed.confirmed().empty());
  observed.report(*Multiaddr::parse("/ip4/11.77.0.100/tcp/53999"), "4:11.77.0.6");
  // The port returned is the one from the latest report, not the first.
  EXPECT_EQ(texts(observed.confirmed()), std::vector<std::string>{"/ip4/11.77.0.100/tcp/53999"});
  // Kept within its bound: the oldest observations leave first.
  ObservedAddresses small(2, 2);
  for (const char* ip : {"11.77.0.1", "11.77.0.2", "11.77.0.3"}) {
    for (const char* by : {"4:a", "4:b"}) small.report(*Multiaddr::parse(std::string("/ip4/") + ip + "/tcp/1"), by);
  }
  // The bound counts addresses, not reports: six reports came in, and two addresses with both
  // their reporters remain, the newest first.
  EXPECT_EQ(texts(small.confirmed()), (std::vector<std::string>{"/ip4/11.77.0.3/tcp/1", "/ip4/11.77.0.2/tcp/1"}));
}

}  // namespace candidates_test
}  // namespace kovra::p2p::autonat
