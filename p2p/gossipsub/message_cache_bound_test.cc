// The router's message cache under a flood of valid messages: it keeps to
// its byte bound by dropping its oldest heartbeats first, and what it
// keeps is still served, while every message is still delivered; what
// leaves it at a heartbeat is freed in slices.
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

// A flood's window holds thousands of messages; freeing them all inside
// the heartbeat stalled every connection of the node. The heartbeat only
// takes them out of the cache, so none is served from then on, and the
// caller frees them a slice at a time.
TEST(MessageCache, AWindowThatLeavesIsServedNoMoreAndFreedASliceAtATime) {
  Config config;
  TestNetwork net(config);
  for (int i = 0; i < 3; ++i) net.add_node();
  net.connect(0, 1);
  net.connect(1, 2);
  for (std::size_t i = 0; i < 3; ++i) net.node(i).subscribe(kTopic, net.now());
  net.deliver();
  net.advance(6'000);
  const std::size_t cached_before = net.node(1).cached_messages();

  constexpr std::size_t kMessages = 1'000;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMessages; ++i) {
    auto id = net.node(0).publish(kTopic, as_bytes("flood " + std::to_string(i)), net.now());
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.push_back(*id);
  }
  net.deliver();
  Router& relay = net.node(1);
  ASSERT_EQ(relay.cached_messages(), cached_before + kMessages);
  ASSERT_EQ(served(relay, net.id(2), ids.front(), net.now()), 1u);
  const std::size_t held = relay.cached_bytes();

  for (std::size_t beat = 0; beat < config.history_length; ++beat) relay.heartbeat(net.now());
  EXPECT_EQ(relay.cached_messages(), 0u);
  EXPECT_EQ(relay.retired_messages(), cached_before + kMessages);
  EXPECT_EQ(served(relay, net.id(2), ids.front(), net.now()), 0u);
  EXPECT_EQ(served(relay, net.id(2), ids.back(), net.now()), 0u);
  // Not freed yet, so still counted as held.
  EXPECT_EQ(relay.cached_bytes(), held);

  std::size_t slices = 0;
  std::size_t last = relay.retired_messages();
  while (relay.release_retired(256)) {
    ++slices;
    EXPECT_EQ(last - relay.retired_messages(), 256u);
    last = relay.retired_messages();
    EXPECT_LT(relay.cached_bytes(), held);
  }
  EXPECT_EQ(slices, (cached_before + kMessages - 1) / 256);
  EXPECT_EQ(relay.retired_messages(), 0u);
  EXPECT_EQ(relay.cached_bytes(), 0u);
  EXPECT_FALSE(relay.release_retired(256));
}

}  // namespace message_cache_bound_test
}  // namespace kovra::p2p::gossipsub
