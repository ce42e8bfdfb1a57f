/*
 * Checks the host parsing, the rewriting and filtering of address texts, and the set of addresses
 * built from a node record with and without a public host. It works on plain values, with no
 * network or app state.
 */
#include "api/advertised_addrs.h"

#include <gtest/gtest.h>

namespace kovra::api {
namespace advertised_addrs_test {

// The cases cover scheme, path, port, brackets, and several colons, where nothing is cut. A bare
// scheme or a leading slash leaves an empty text and so gives none.
TEST(PublicHost, BareHostOfAHostOrUrl) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"node.example", "node.example"},
      {"  https://node.example:8443/path ", "node.example"},
      {"http://1.2.3.4:80", "1.2.3.4"},
      {"[2001:db8::1]:9091", "2001:db8::1"},
      {"https://[::1]/x", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"http://", std::nullopt},
      {"   ", std::nullopt},
      {"/path-only", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_public_host(c.in), c.want) << c.in;
}

TEST(AdvertisedAddrs, HostSplittingAndFiltering) {
  EXPECT_EQ(split_multiaddr_host("/ip4/127.0.0.1/tcp/4101/ws/p2p/P", "dns4", "h"), "/dns4/h/tcp/4101/ws/p2p/P");
  // udp is not one of the four host protocols, so there is no host to replace.
  EXPECT_EQ(split_multiaddr_host("/udp/1/quic-v1", "ip4", "1.2.3.4"), std::nullopt);
  std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/1", "/ip6/::1/tcp/1",     "/ip4/10.1.1.1/tcp/1",
                                    "/ip4/172.16.0.1/tcp/1", "/ip4/192.168.1.1/tcp/1", "/ip4/8.8.8.8/tcp/1",
                                    "/dns4/h/tcp/1"};
  retain_public_addrs(addrs);
  EXPECT_EQ(addrs, (std::vector<std::string>{"/ip4/8.8.8.8/tcp/1", "/dns4/h/tcp/1"}));
  EXPECT_EQ(dedupe_preserving_order({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(AdvertisedAddrs, PublicApiNeedsAHost) {
  NodeTopology t;
  t.kovra_peer_id = "P";
  t.listen_addrs = {"/ip4/127.0.0.1/tcp/4001"};
  t.kovra_ws_multiaddr = "/ip4/127.0.0.1/tcp/4101/ws/p2p/P";
  // Off, or on without any host: the record as it is.
  for (bool on : {false, true}) {
    t.public_api = on;
    AdvertisedAddrs a = build_advertised_addrs(t, std::nullopt, 4001, 9090, 9092);
    EXPECT_EQ(a.ws, t.kovra_ws_multiaddr);
    EXPECT_EQ(a.quic, std::nullopt);
    EXPECT_EQ(a.listen, t.listen_addrs);
  }
  // The record's public address serves when the state has no host; an IPv6
  // host gives ip6 addresses and the WebSocket port saturates.
  t.public_api_addr = "[2001:db8::7]:1";
  // public_api is still true from the loop's last pass. The slot's port 4101 is kept although
  // tcp_port is 65500.
  AdvertisedAddrs a = build_advertised_addrs(t, std::nullopt, 65500, 9090, 9092);
  EXPECT_EQ(a.ws, "/ip6/2001:db8::7/tcp/4101/ws/p2p/P");  // rewritten from the record's slot
  // With the slot empty the address is built from the port: 65500 + 100 is over 65535 and is held
  // there.
  t.kovra_ws_multiaddr.reset();
  a = build_advertised_addrs(t, std::nullopt, 65500, 9090, 9092);
  EXPECT_EQ(a.ws, "/ip6/2001:db8::7/tcp/65535/ws/p2p/P");
  // The loopback entry is filtered out; the WebSocket and QUIC addresses appear without their
  // /p2p/ part.
  EXPECT_EQ(a.listen, (std::vector<std::string>{"/ip6/2001:db8::7/tcp/65535/ws", "/ip6/2001:db8::7/tcp/65500/p2p/P",
                                                "/ip6/2001:db8::7/udp/9092/quic-v1"}));
}

}  // namespace advertised_addrs_test
}  // namespace kovra::api
