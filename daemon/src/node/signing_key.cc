/*
 * Makes the node's key pair from 32 seed bytes: a new key fills a random seed and then goes
 * through the same derivation as a given one, so public_key always matches its seed.
 */
#include "node/signing_key.h"

#include <algorithm>

#include "core/hex.h"
#include "node/backup_crypto.h"

namespace kovra::node {

NodeSigningKey signing_key_from_secret(std::span<const uint8_t, 32> seed) {
  NodeSigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  key.public_key = ed25519::public_key_from_seed(key.seed);
  return key;
}

NodeSigningKey generate_signing_key() {
  ed25519::Seed seed;
  random_bytes(seed);
  return signing_key_from_secret(seed);
}

std::string wallet_address_from_key(const NodeSigningKey& key) { return hex_encode(key.public_key); }

}  // namespace kovra::node
