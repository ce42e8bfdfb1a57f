#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/ed25519.h"

namespace kovra::node {

// The node's one long-term key: its wallet key, the signer of its
// envelopes and credit transactions, and its libp2p peer key. The public
// key is always derived from the seed, never read from storage.
struct NodeSigningKey {
  ed25519::Seed seed{};
  ed25519::PublicKey public_key{};

  bool operator==(const NodeSigningKey&) const = default;
};

// Any 32 bytes form a valid seed.
NodeSigningKey signing_key_from_secret(std::span<const uint8_t, 32> seed);

// A new key from the operating system's secure generator.
NodeSigningKey generate_signing_key();

// The wallet address: 64 lowercase hex characters of the public key.
std::string wallet_address_from_key(const NodeSigningKey& key);

}  // namespace kovra::node
