// Arbitrary bytes as the body of a DHT message from a peer, answered as a
// server would answer it.
#include <cstddef>
#include <cstdint>

#include "p2p/core/keys.h"
#include "p2p/kad/message.h"
#include "p2p/kad/responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  using namespace kovra::p2p::kad;
  static const PeerId local = PeerId::from_public_key(Ed25519Keypair::from_seed(Bytes(32, 1))->public_key());
  static const PeerId remote = PeerId::from_public_key(Ed25519Keypair::from_seed(Bytes(32, 2))->public_key());
  auto m = decode_message(ByteView(data, size));
  if (!m.ok()) return 0;
  // What decodes must encode and decode to the same message.
  auto again = decode_message(encode_message(*m));
  if (!again.ok() || !(*again == *m)) __builtin_trap();
  RoutingTable table(local, 20, std::chrono::seconds(60));
  for (const auto& p : m->closer_peers) {
    for (const auto& a : p.addresses) table.update(p.id, a, false, Instant(0));
  }
  MemoryStore store(local);
  const std::vector<Multiaddr> addrs;
  (void)answer_request(ResponderState{local, addrs, table, store, 20, std::chrono::hours(48), std::chrono::hours(48), 16 * 1024},
                       remote, *m, Instant(1));
  return 0;
}
