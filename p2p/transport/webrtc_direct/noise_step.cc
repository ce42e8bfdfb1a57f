/*
 * Proves the two peers' identities to each other over an open channel by pumping a Noise handshake
 * until it is done. The prologue ties that handshake to both certificate fingerprints, so the two
 * ends must build it from the same pair in the same order.
 */
#include "p2p/transport/webrtc_direct/noise_step.h"

#include "p2p/noise/handshake.h"

namespace kovra::p2p::webrtc_direct {

namespace {
constexpr std::string_view kProloguePrefix = "libp2p-webrtc-noise:";
}

Bytes noise_prologue(const Fingerprint& dialer, const Fingerprint& listener) {
  Bytes out(kProloguePrefix.begin(), kProloguePrefix.end());
  append(out, fingerprint_multihash(dialer));
  append(out, fingerprint_multihash(listener));
  return out;
}

asio::awaitable<Result<Authenticated>> authenticate(AsyncStream& channel, const Ed25519Keypair& identity,
                                                    bool initiator, Bytes prologue,
                                                    std::optional<PeerId> expected) {
  noise::HandshakeConfig config;
  config.role = initiator ? noise::Role::kInitiator : noise::Role::kResponder;
  config.expected_peer = std::move(expected);
  config.prologue = std::move(prologue);
  noise::Handshake hs(identity, std::move(config));
  Bytes buf(4096);
  while (true) {
    // Output is written before done() is tested, because the last message may be ours and must
    // leave before the loop ends. An end with nothing to say yet goes on to read.
    Bytes out = hs.take_output();
    if (!out.empty()) {
      if (auto st = co_await channel.write_all(out); !st.ok()) co_return st.error().context("noise handshake");
    }
    if (hs.done()) break;
    auto n = co_await channel.read_some(buf);
    if (!n.ok()) co_return n.error().context("noise handshake");
    if (*n == 0) co_return Error("noise handshake: channel closed");
    if (auto st = hs.feed(ByteView(buf.data(), *n)); !st.ok()) co_return st.error().context("noise handshake");
  }
  co_return Authenticated{hs.remote_peer(), hs.remote_key()};
}

}  // namespace kovra::p2p::webrtc_direct
