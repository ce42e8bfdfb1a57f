#include "p2p/ping/ping.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kovra::p2p::ping {
namespace {

template <typename F>
bool run_until(asio::io_context& io, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

TEST(Ping, PingsRepeatedly) {
  asio::io_context io;
  Config fast;
  fast.interval = std::chrono::milliseconds(50);
  Swarm sa(io.get_executor(), Ed25519Keypair::generate()), sb(io.get_executor(), Ed25519Keypair::generate());
  Ping pa(sa, fast), pb(sb, fast);
  sa.add_behaviour(pa);
  sb.add_behaviour(pb);
  ASSERT_TRUE(sb.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  ASSERT_TRUE(sa.dial(sb.listen_addresses().at(0)).ok());
  std::vector<Event> got;
  ASSERT_TRUE(run_until(io, [&] {
    while (auto e = pa.poll()) got.push_back(*e);
    return got.size() >= 3;
  }));
  for (const auto& e : got) {
    EXPECT_EQ(e.peer, sb.local_peer_id());
    EXPECT_TRUE(e.rtt.has_value()) << e.error;
  }
}

TEST(Ping, UnansweredPingFailsAfterTheTimeout) {
  asio::io_context io;
  Config quick;
  quick.timeout = std::chrono::milliseconds(300);
  Swarm sa(io.get_executor(), Ed25519Keypair::generate()), sb(io.get_executor(), Ed25519Keypair::generate());
  Ping pa(sa, quick);
  sa.add_behaviour(pa);  // b runs no ping member: the protocol is refused
  ASSERT_TRUE(sb.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  ASSERT_TRUE(sa.dial(sb.listen_addresses().at(0)).ok());
  std::optional<Event> e;
  ASSERT_TRUE(run_until(io, [&] {
    if (!e) e = pa.poll();
    return e.has_value();
  }));
  EXPECT_FALSE(e->rtt.has_value());
  EXPECT_FALSE(e->error.empty());
}

}  // namespace
}  // namespace kovra::p2p::ping
