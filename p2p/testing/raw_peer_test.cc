/*
 * Runs a listening node and a raw peer on one io_context, in one thread. The peer is a coroutine
 * that sends its frames in a single write, reads until both answers are in or a read fails, and
 * leaves what it found in the test's locals. The test body drives the loop and judges those locals
 * only after done is set.
 */
#include "p2p/testing/raw_peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/ping/ping.h"

namespace kovra::p2p::testing {
namespace {

template <typename F>
bool run_until(asio::io_context& io, F done) {
  // The bound turns a peer that hangs into a failed test instead of an endless one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// The raw peer is only useful if the node takes it for an honest one: a
// ping stream opened by hand gets the protocol agreed and the payload
// echoed, and a Yamux ping is answered.
TEST(RawPeer, SpeaksNoiseAndYamuxWellEnoughForANode) {
  asio::io_context io;
  Swarm node(io.get_executor(), Ed25519Keypair::generate());
  ping::Ping ping(node);
  node.add_behaviour(ping);
  ASSERT_TRUE(node.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());

  bool done = false;
  std::string failure;
  Bytes echoed;
  bool pong = false;
  PeerId remote = node.local_peer_id();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto peer = co_await RawPeer::dial(io.get_executor(), node.listen_addresses().at(0));
    if (!peer.ok()) {
      failure = peer.error().message();
      done = true;
      co_return;
    }
    auto& p = **peer;
    remote = p.remote_peer();
    Bytes out = RawPeer::open_stream(1, ping::kProtocolId);
    const Bytes payload(ping::kPayloadSize, 0x5a);
    // The payload follows the proposal without waiting for the node's agreement; flags are 0
    // because stream 1 was opened by the frame before.
    yamux::Header{0, yamux::FrameType::kData, 0, 1, static_cast<std::uint32_t>(payload.size())}.encode(out);
    append(out, payload);
    yamux::Header{0, yamux::FrameType::kPing, yamux::kSyn, 0, 77}.encode(out);
    auto st = co_await p.write_raw(out);
    // The node sends the proposal's bytes back and then the payload. Bytes are counted, not
    // frames, since the answer may be split in any way.
    const std::size_t expected = RawPeer::propose(ping::kProtocolId).size() + payload.size();
    Bytes stream_data;
    while (st.ok() && (stream_data.size() < expected || !pong)) {
      auto f = co_await p.read_frame();
      if (!f.ok()) {
        failure = f.error().message();
        break;
      }
      // Only an acknowledgement that brings 77 back counts, not a ping the node sends on its own.
      if (f->header.type == yamux::FrameType::kPing) pong = (f->header.flags & yamux::kAck) && f->header.length == 77;
      if (f->header.type == yamux::FrameType::kData && f->header.stream_id == 1) append(stream_data, f->body);
    }
    // Skips the protocol answer at the front and keeps the echo at the end.
    if (stream_data.size() >= expected) echoed.assign(stream_data.end() - ping::kPayloadSize, stream_data.end());
    done = true;
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  ASSERT_EQ(failure, "");
  EXPECT_EQ(remote, node.local_peer_id());
  EXPECT_TRUE(pong);
  EXPECT_EQ(echoed, Bytes(ping::kPayloadSize, 0x5a));
}

}  // namespace
}  // namespace kovra::p2p::testing
