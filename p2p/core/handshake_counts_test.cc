#include "p2p/core/handshake_counts.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace handshake_counts_test {

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// An IPv6 host can take any address of its /64, so all of them are one
// source; an IPv4 address is one whether or not it is mapped into IPv6.
TEST(SourceCounts, CountsAnIpv6SourceByItsSlash64) {
  struct Case {
    const char* added;
    const char* asked;
    bool same_source;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const Case& c : cases) {
    SourceCounts counts;
    counts.add(ip(c.added));
    EXPECT_EQ(counts.from(ip(c.asked)), c.same_source ? 1u : 0u) << c.added << " / " << c.asked;
    EXPECT_EQ(counts.has_room(ip(c.asked), 10, 1), !c.same_source) << c.added << " / " << c.asked;
    // Removed by another address of the same source, nothing stays behind.
    counts.remove(ip(c.same_source ? c.asked : c.added));
    EXPECT_EQ(counts.total(), 0u);
    EXPECT_EQ(counts.from(ip(c.added)), 0u);
  }
}

}  // namespace handshake_counts_test
}  // namespace kovra::p2p
