/*
 * Parses textual addresses and compares their keys with expected bytes, covering whole IPv4
 * addresses, IPv6 prefixes, an IPv4-mapped address and a DNS name that has no key.
 */
#include "p2p/core/source_address.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace source_address_test {

// The two 2001:db8:1:2 rows differ only in their last 8 bytes and must share a key; 2001:db8:1:3
// must not.
TEST(SourceAddressKey, NamesAnIpv4AddressWholeAndAnIpv6OneByItsSlash64) {
  struct Case {
    const char* address;
    std::optional<Bytes> key;
  } cases[] = {
      {"/ip4/127.0.0.2/tcp/4001", Bytes{127, 0, 0, 2}},
      {"/ip4/10.1.2.3/udp/9/quic-v1", Bytes{10, 1, 2, 3}},
      {"/ip6/2001:db8:1:2:aaaa::1/tcp/1", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}},
      {"/ip6/2001:db8:1:2:ffff:ffff:ffff:ffff/tcp/1", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}},
      {"/ip6/2001:db8:1:3::1/tcp/1", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3}},
      {"/ip6/::ffff:127.0.0.9/tcp/1", Bytes{127, 0, 0, 9}},
      {"/dns4/example.com/tcp/1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address.ok()) << c.address;
    EXPECT_EQ(source_address_key(*address), c.key) << c.address;
  }
}

}  // namespace source_address_test
}  // namespace kovra::p2p
