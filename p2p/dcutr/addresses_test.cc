/*
 * Covers the translation of observed addresses onto listen ports, the order and filtering of the
 * offered list, and the rule that relayed addresses are not direct candidates.
 */
#include "p2p/dcutr/addresses.h"

#include <gtest/gtest.h>

namespace kovra::p2p::dcutr {
namespace addresses_test {

// value() is taken unchecked, so the literals passed in must parse.
Multiaddr addr_of(const char* text) { return Multiaddr::parse(text).value(); }

TEST(DcutrAddresses, TranslatesObservedAddressesOntoListenPorts) {
  struct Case {
    const char* listen;
    const char* observed;
    const char* expected;  // nullptr: no translation
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", "/ip4/11.0.0.5/tcp/53211", "/ip4/11.0.0.5/tcp/4001"},
      {"/ip4/10.0.0.2/tcp/4101/ws", "/ip4/11.0.0.5/tcp/53211", "/ip4/11.0.0.5/tcp/4101/ws"},
      {"/ip4/10.0.0.2/udp/9092/quic-v1", "/ip4/11.0.0.5/udp/40000/quic-v1", "/ip4/11.0.0.5/udp/9092/quic-v1"},
      {"/ip4/10.0.0.2/tcp/4001", "/ip4/11.0.0.5/udp/40000/quic-v1", nullptr},  // other transport
      {"/ip6/::/tcp/4001", "/ip4/11.0.0.5/tcp/53211", nullptr},                // other family
      {"/dns4/a.example/tcp/4001", "/dns4/b.example/tcp/1", nullptr},          // names are not ours to guess
      {"/ip4/10.0.0.2/tcp/4001", "/ip4/11.0.0.5/tcp/53211/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "/ip4/11.0.0.5/tcp/4001"},
  };
  // In the last row the observed address contributes only its IP component, so its port and peer
  // id both vanish from the result.
  for (const auto& c : cases) {
    auto t = translate(addr_of(c.listen), addr_of(c.observed));
    if (c.expected == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.listen << " + " << c.observed;
    } else {
      ASSERT_TRUE(t.has_value()) << c.listen << " + " << c.observed;
      EXPECT_EQ(t->to_string(), c.expected);
    }
  }
}

TEST(DcutrAddresses, OffersOnlyGlobalDirectAddressesOnce) {
  const std::vector<Multiaddr> listen{addr_of("/ip4/127.0.0.1/tcp/4001"), addr_of("/ip4/11.0.0.5/tcp/4001"),
                                      addr_of("/ip4/192.168.1.2/tcp/4001")};
  const std::vector<Multiaddr> observed{
      addr_of("/ip4/11.0.0.5/tcp/53211"),  // translates onto 11.0.0.5:4001, already offered
      addr_of("/ip4/203.0.113.7/tcp/1"),   // documentation range: never
      addr_of("/ip4/11.0.0.9/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit")};
  std::vector<std::string> got;
  for (const auto& a : offered_addresses(listen, observed, 16)) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/11.0.0.5/tcp/4001", "/ip4/11.0.0.5/tcp/53211"}));
  // Two addresses qualify, so a limit of 1 shows that the cut applies.
  EXPECT_EQ(offered_addresses(listen, observed, 1).size(), 1u);
}

TEST(DcutrAddresses, RelayedAddressesAreNeverDirectCandidates) {
  const Multiaddr circuit =
      addr_of("/ip4/11.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit");
  // The same IP and port pass below without the circuit part, so it is the relay that decides
  // here, not the IP.
  EXPECT_FALSE(is_direct_candidate(circuit));
  EXPECT_TRUE(is_direct_candidate(addr_of("/ip4/11.0.0.1/tcp/4001")));
  EXPECT_FALSE(is_direct_candidate(addr_of("/ip4/10.0.0.1/tcp/4001")));
}

}  // namespace addresses_test
}  // namespace kovra::p2p::dcutr
