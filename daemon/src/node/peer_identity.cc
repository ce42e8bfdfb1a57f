/*
 * Carries the node's signing key over to the peer-to-peer types, and reads a peer id out of an
 * address.
 */
#include "node/peer_identity.h"

#include <sodium.h>

#include <cstdlib>

namespace kovra::node {

p2p::Ed25519Keypair node_keypair_from_identity(const NodeSigningKey& key) {
  ed25519::Seed copy = key.seed;
  Result<p2p::Ed25519Keypair> pair = p2p::Ed25519Keypair::from_seed(p2p::ByteView(copy.data(), copy.size()));
  // Wiped before the result is checked, so the abort path is covered too.
  sodium_memzero(copy.data(), copy.size());
  // from_seed fails only for a seed that is not 32 bytes.
  if (!pair.ok()) std::abort();
  return std::move(pair.value());
}

p2p::PeerId peer_id_of(const NodeSigningKey& key) {
  p2p::PublicKey public_key;
  public_key.type = p2p::KeyType::kEd25519;
  public_key.data.assign(key.public_key.begin(), key.public_key.end());
  return p2p::PeerId::from_public_key(public_key);
}

std::optional<p2p::PeerId> peer_id_from_multiaddr(const p2p::Multiaddr& address) {
  const auto& components = address.components();
  // Walks from the end, so the first p2p component met is the last one in the address.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (it->protocol != p2p::Protocol::kP2p) continue;
    Result<p2p::PeerId> id = p2p::PeerId::from_bytes(it->value);
    if (id.ok()) return std::move(id.value());
    // A last id that does not parse gives none; falling back to an earlier one would name the
    // relay.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kovra::node
