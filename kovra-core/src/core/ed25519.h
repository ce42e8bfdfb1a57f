#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kovra::ed25519 {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// Fills a fresh seed from the operating system's secure generator.
Seed random_seed();

// The compressed public key of a seed (RFC 8032 key generation).
PublicKey public_key_from_seed(const Seed& seed);

// Pure Ed25519 (RFC 8032: no context, no prehash); deterministic, cannot fail.
Signature sign(const Seed& seed, std::span<const uint8_t> message);
Signature sign(const Seed& seed, std::string_view message);
// The same signature for a signer that keeps its public key:
// public_key must be public_key_from_seed(seed), else the signature is
// invalid. About half the cost of the overloads above.
Signature sign(const Seed& seed, const PublicKey& public_key, std::span<const uint8_t> message);

// True when the 32 bytes decompress to a point of the curve (any order,
// small-order points included).
bool is_valid_public_key(const PublicKey& key);

// True when the 32 bytes encode a point whose order divides 8 (the identity,
// the point of order 2, the two of order 4 and the four of order 8), in any
// of their encodings: y at or above p, or the sign bit set on x = 0. With
// such a key, or such an R, the equation can hold for messages nobody
// signed, so records that carry a signer's key refuse both. No key made
// from a seed is of small order.
bool is_small_order(const std::array<uint8_t, 32>& encoded);

enum class Verdict { kValid, kInvalidKey, kBadSignature };

// Verifies with the cofactorless RFC 8032 equation: S must be below the group
// order, [S]B - [k]A must encode to R. Small-order keys and R values are not
// refused here (the libp2p handshakes take what any conforming library
// takes); signed envelopes and credit transactions refuse them on top, with
// is_small_order().
Verdict verify(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig);
Verdict verify(const PublicKey& key, std::string_view message, const Signature& sig);

// The same equation, accepted only with a key and an R that are canonical
// and not of small order and a key that decompresses (libsodium's rules).
// So true also settles is_valid_public_key() and !is_small_order() for the
// key, which cost a modular exponentiation of their own; false settles
// nothing: verify_refused_by_strict() then gives verify()'s verdict without
// checking the strict rules again.
bool verify_strict(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig);
bool verify_strict(const PublicKey& key, std::string_view message, const Signature& sig);
Verdict verify_refused_by_strict(const PublicKey& key, std::span<const uint8_t> message, const Signature& sig);
Verdict verify_refused_by_strict(const PublicKey& key, std::string_view message, const Signature& sig);

}  // namespace kovra::ed25519
