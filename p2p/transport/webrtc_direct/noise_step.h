#pragma once

#include <optional>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/transport/webrtc_direct/certificate.h"

namespace kovra::p2p::webrtc_direct {

// "libp2p-webrtc-noise:", then the multihash of the Noise responder's
// (the dialer's) fingerprint and that of the initiator's (the
// listener's). Both ends build it from what DTLS showed them, so a
// man in the middle of DTLS breaks the Noise handshake.
Bytes noise_prologue(const Fingerprint& dialer, const Fingerprint& listener);

struct Authenticated {
  PeerId peer;
  PublicKey key;
};

// The Noise XX handshake on the negotiated channel 0 that proves the
// peers' libp2p identities; its session keys are not used, since DTLS
// already encrypts. The listener initiates. With expected, a different
// remote identity fails the handshake.
asio::awaitable<Result<Authenticated>> authenticate(AsyncStream& channel, const Ed25519Keypair& identity,
                                                    bool initiator, Bytes prologue,
                                                    std::optional<PeerId> expected);

}  // namespace kovra::p2p::webrtc_direct
