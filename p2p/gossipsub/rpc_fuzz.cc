// Arbitrary bytes as a gossipsub stream from a connected, subscribed peer.
#include <cstddef>
#include <cstdint>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/test_network.h"

// A fresh router per input keeps one run's state out of the next, so a failing input reproduces
// alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  using namespace kovra::p2p::gossipsub;
  static const PeerId peer = PeerId::from_public_key(testing::key_of(2).public_key());
  Router router(testing::key_of(1), Config{}, 1, 1, 0);
  router.add_peer(peer, Version::kV12, false);
  router.subscribe("t", 0);
  RpcReader reader;
  const ByteView in(data, size);
  std::uint64_t now = 0;
  // Feeding 97 bytes at a time makes frames straddle reads: 200 bytes arrive as 97, 97 and 6. Each
  // piece also moves the clock, so longer inputs reach heartbeats.
  for (std::size_t off = 0; off < size; off += 97) {
    if (!reader.feed(in.subspan(off, std::min<std::size_t>(97, size - off))).ok()) break;
    while (auto rpc = reader.poll()) router.handle_rpc(peer, *rpc, now);
    now += 700;
    if (router.next_heartbeat_ms() <= now) router.heartbeat(now);
    while (router.poll_outbound()) {
    }
    while (router.poll_event()) {
    }
  }
  return 0;
}
