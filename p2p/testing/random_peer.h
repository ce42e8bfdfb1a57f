#pragma once

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::testing {

// The id of a fresh Ed25519 key: a peer no other case has seen.
inline PeerId random_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

}  // namespace kovra::p2p::testing
