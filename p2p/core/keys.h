#pragma once

#include <array>
#include <cstdint>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p {

enum class KeyType : int { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

// A peer's public key as it travels in peer ids, Noise payloads and
// identify messages. Only Ed25519 keys can verify signatures here; other
// types are carried and compared but never trusted.
struct PublicKey {
  KeyType type = KeyType::kEd25519;
  Bytes data;  // 32 raw bytes for Ed25519

  // The canonical protobuf encoding (field 1 then field 2).
  Bytes encode() const;
  static Result<PublicKey> decode(ByteView in);

  // True when signature is a valid Ed25519 signature of message by this key.
  bool verify(ByteView message, ByteView signature) const;

  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 key pair held as its 32-byte seed.
class Ed25519Keypair {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // A new key from the system's random generator.
  static Ed25519Keypair generate();
  // seed must be 32 bytes.
  static Result<Ed25519Keypair> from_seed(ByteView seed);

  ByteView seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }

  // 64-byte Ed25519 signature of message.
  Bytes sign(ByteView message) const;

 private:
  Ed25519Keypair() = default;
  std::array<std::uint8_t, kSeedSize> seed_{};
  PublicKey public_;
};

}  // namespace kovra::p2p
