/*
 * Pins down the address classification with tables of literal addresses and their expected
 * verdicts, first for plain IPs and then for multiaddrs. No name is resolved and nothing is
 * dialled.
 */
#include "p2p/core/ip_scope.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace ip_scope_test {

TEST(IpScope, ClassifiesAddresses) {
  struct Case {
    const char* address;
    bool global;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"11.77.0.10", true},  // what the namespace test networks use
      {"1.1.1.1", true},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},  // just past carrier-grade NAT space
      {"127.0.0.1", false},
      {"127.1.2.3", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},  // just past 172.16.0.0/12
      {"192.0.0.8", false},
      {"192.0.2.2", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"2a00:1450::1", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fd00::2", false},
      {"ff02::fb", false},
      {"2001:db8::1", false},
      {"100::1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_global(asio::ip::make_address(c.address)), c.global) << c.address;
  }
}

TEST(IpScope, JudgesMultiaddrsByTheirLeadingAddress) {
  struct Case {
    const char* address;
    bool global;
  };
  // The relayed row is global because only the leading IP counts. The checks after the loop pick
  // rows by index, so the relayed one must stay at 6 and a direct one at 0.
  const Case cases[] = {
      {"/ip4/11.77.0.10/tcp/4001", true},
      {"/ip4/11.77.0.10/udp/9092/quic-v1", true},
      {"/ip6/2606:4700::1111/tcp/1", true},
      {"/ip4/10.0.0.1/tcp/4001", false},
      {"/ip4/127.0.0.1/tcp/4001/ws", false},
      {"/dns4/example.com/tcp/443", false},  // where a name leads is unknown here
      {"/ip4/11.77.0.10/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", true},
  };
  for (const Case& c : cases) {
    Result<Multiaddr> a = Multiaddr::parse(c.address);
    // A row that fails to parse ends the test before a is dereferenced.
    ASSERT_TRUE(a.ok()) << c.address;
    EXPECT_EQ(is_global(*a), c.global) << c.address;
  }
  // An empty multiaddr has no first component to read.
  EXPECT_FALSE(leading_ip(Multiaddr{}).has_value());
  EXPECT_TRUE(is_relayed(*Multiaddr::parse(cases[6].address)));
  EXPECT_FALSE(is_relayed(*Multiaddr::parse(cases[0].address)));
}

}  // namespace ip_scope_test
}  // namespace kovra::p2p
