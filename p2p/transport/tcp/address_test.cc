#include "p2p/transport/tcp/address.h"

#include <gtest/gtest.h>

namespace kovra::p2p::tcp {
namespace address_test {

TEST(TcpTarget, ReadsEachAddressForm) {
  const struct {
    std::string text;
    std::string host;
    bool name;
    TcpTarget::Family family;
    std::uint16_t port;
    bool ws;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1", false, TcpTarget::Family::kV4, 4001, false},
      {"/ip6/::1/tcp/1/ws", "::1", false, TcpTarget::Family::kV6, 1, true},
      {"/dns4/boot.example/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "boot.example",
       true, TcpTarget::Family::kV4, 4001, false},
      {"/dns/localhost/tcp/80/ws", "localhost", true, TcpTarget::Family::kAny, 80, true},
      {"/dns6/x/tcp/2", "x", true, TcpTarget::Family::kV6, 2, false},
  };
  for (const auto& c : cases) {
    auto t = tcp_target(*Multiaddr::parse(c.text));
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->is_name, c.name);
    EXPECT_EQ(t->family, c.family);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->websocket, c.ws);
  }
  // The udp rows keep three components and the bare ip4 and circuit rows have one, where two are
  // required. In the wss row nothing is peeled off, because tcp_target strips kWs and not this
  // protocol, so three remain.
  for (const std::string bad : {"/ip4/1.2.3.4/udp/1/quic-v1", "/dns4/a/udp/1/quic-v1", "/ip4/1.2.3.4",
                                "/ip4/1.2.3.4/tcp/1/wss", "/p2p-circuit"}) {
    EXPECT_FALSE(tcp_target(*Multiaddr::parse(bad)).ok()) << bad;
  }
}

TEST(TcpTarget, EndpointBackToMultiaddr) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 4101);
  EXPECT_EQ(multiaddr_of(ep, true).to_string(), "/ip4/127.0.0.1/tcp/4101/ws");
  const asio::ip::tcp::endpoint mapped(asio::ip::make_address("::ffff:10.0.0.1"), 1);
  EXPECT_EQ(multiaddr_of(mapped).to_string(), "/ip4/10.0.0.1/tcp/1");
  // Nothing is bound here; port 5 is merely copied into each result.
  const auto all = concrete_endpoints(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 5));
  ASSERT_FALSE(all.empty());
  bool has_loopback = false;
  for (const auto& e : all) has_loopback |= e.address() == asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(has_loopback);
}

}  // namespace address_test
}  // namespace kovra::p2p::tcp
