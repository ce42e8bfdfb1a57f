#pragma once

#include <optional>

#include "node/signing_key.h"
#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

// The node key seen from the peer-to-peer side.
namespace kovra::node {

// The libp2p Ed25519 key pair of the node key's seed; its public key, and
// so the peer id, is the wallet key. The seed copy made on the way is wiped.
p2p::Ed25519Keypair node_keypair_from_identity(const NodeSigningKey& key);

// The node's peer id ("12D3KooW..." in text): identity multihash of the
// protobuf-encoded Ed25519 public key.
p2p::PeerId peer_id_of(const NodeSigningKey& key);

// The peer an address finally reaches: the id of its last p2p component,
// so for a relayed address (.../p2p/<relay>/p2p-circuit/p2p/<target>) the
// target's, not the relay's. None when no component is p2p.
std::optional<p2p::PeerId> peer_id_from_multiaddr(const p2p::Multiaddr& address);

}  // namespace kovra::node
