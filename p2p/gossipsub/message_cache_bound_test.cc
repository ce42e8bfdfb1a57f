// The router's message cache under a flood of valid messages: it keeps to
// its byte bound by dropping its oldest heartbeats first, and what it
// keeps is still served, while every message is still delivered.
#include <gtest/gtest.h>

#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/test_network.h"

namespace kovra::p2p::gossipsub {
namespace message_cache_bound_test {

using testing::TestNetwork;
const std::string kTopic = "kovra-ledger-tx";

std::size_t served(Router& r, const PeerId& asker, const std::string& id, std::uint64_t now) {
  pb::RPC ask;
  ask.mutable_control()->add_iwant()->add_message_ids(id);
  r.handle_rpc(asker, ask, now);
  std::size_t n = 0;
  while (auto out = r.poll_outbound()) n += static_cast<std::size_t>(out->to_rpc().publish_size());
  return n;
}

TEST(MessageCache, KeepsToItsByteBoundNewestFirst) {
  Config config;
  config.max_cache_bytes = 256 * 1024;  // some 200 messages of 1 KiB
  TestNetwork net(config);
  net.add_node();
  net.add_node();
  net.add_node();  // only asks for messages
  net.connect(0, 1);
  net.connect(1, 2);
  for (std::size_t i = 0; i < 3; ++i) net.node(i).subscribe(kTopic, net.now());
  net.deliver();
  net.advance(6'000);

  // Three heartbeats of 300 messages each: more than the bound holds.
  const std::string data(1'024, 'd');
  std::vector<std::string> ids;
  std::size_t peak = 0;
  for (int beat = 0; beat < 3; ++beat) {
    for (int i = 0; i < 300; ++i) {
      auto id = net.node(0).publish(kTopic, as_bytes(data + std::to_string(ids.size())), net.now());
      ASSERT_TRUE(id.ok()) << id.error().message();
      ids.push_back(*id);
      net.deliver();
      peak = std::max(peak, net.node(1).cached_bytes());
    }
    net.advance(config.heartbeat_interval_ms);
  }
  EXPECT_EQ(net.received(1).size(), ids.size());  // relayed and delivered all the same
  EXPECT_EQ(net.received(2).size(), ids.size());
  EXPECT_LE(peak, config.max_cache_bytes);
  EXPECT_GT(net.node(1).cached_messages(), 100u);
  // The newest are there to serve, the oldest made room.
  EXPECT_EQ(served(net.node(1), net.id(2), ids.back(), net.now()), 1u);
  EXPECT_EQ(served(net.node(1), net.id(2), ids.front(), net.now()), 0u);
  // Once the flood stops, the heartbeats empty the cache as usual.
  net.advance(config.heartbeat_interval_ms * (config.history_length + 1));
  EXPECT_EQ(net.node(1).cached_messages(), 0u);
  EXPECT_EQ(net.node(1).cached_bytes(), 0u);
}

}  // namespace message_cache_bound_test
}  // namespace kovra::p2p::gossipsub
