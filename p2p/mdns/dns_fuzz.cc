// Arbitrary bytes as an mDNS datagram from the local network.
#include <cstddef>
#include <cstdint>

#include "p2p/core/keys.h"
#include "p2p/mdns/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  using namespace kovra::p2p::mdns;
  static const PeerId local = PeerId::from_public_key(Ed25519Keypair::from_seed(Bytes(32, 1))->public_key());
  static const std::vector<Multiaddr> addrs{*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")};
  auto m = decode_dns(ByteView(data, size));
  if (m.ok()) {
    // What decodes must encode again unless it holds names we cannot write.
    (void)encode_dns(*m);
  }
  Discovery d(local, "fuzzname", Config{});
  auto out = d.on_datagram(ByteView(data, size), addrs, Instant(0));
  (void)out;
  (void)d.expire(Instant(1'000'000'000));
  return 0;
}
