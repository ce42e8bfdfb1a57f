#include "p2p/core/ip_scope.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace {

TEST(IpScope, ClassifiesAddressesByRange) {
  struct Case {
    const char* address;
    bool global;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"11.0.0.1", true},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},  // just past the shared range
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},  // just past the private /12
      {"192.0.2.7", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"100::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.4.4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_global_ip(boost::asio::ip::make_address(c.address)), c.global) << c.address;
  }
}

TEST(IpScope, JudgesMultiaddrsByTheirLeadingAddress) {
  auto global = [](const char* text) { return has_global_ip(Multiaddr::parse(text).value()); };
  EXPECT_TRUE(global("/ip4/8.8.8.8/tcp/4001"));
  EXPECT_TRUE(global("/ip6/2606:4700::1111/udp/9092/quic-v1"));
  EXPECT_FALSE(global("/ip4/192.168.0.2/tcp/4001"));
  EXPECT_FALSE(global("/dns4/example.com/tcp/443/wss"));
  EXPECT_FALSE(global("/p2p-circuit"));
  EXPECT_FALSE(has_global_ip(Multiaddr{}));
}

}  // namespace
}  // namespace kovra::p2p
