#pragma once

// For tests: the small-order points, and signatures whose R is a point of small order, which the plain
// cofactorless equation accepts. The key is a*B + T, T of order 8; with R =
// [j]T and S = k*a, [S]B = R + [k]A holds whenever [j + k]T vanishes, k
// being the challenge of that R. One j in eight does, on average, so the
// caller offers messages until one fits.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/ed25519.h"

namespace kovra::testing {

// The eight points of order dividing 8, in every encoding a decoder may
// take (hex of 32 bytes).
inline constexpr const char* kSmallOrderEncodings[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "0100000000000000000000000000000000000000000000000000000000000080",  // identity, sign bit on x = 0
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // identity, y = p + 1, sign bit
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 2, sign bit on x = 0
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, other sign
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // order 4, y = p, other sign
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
};

struct SmallOrderRSigner {
  std::array<uint8_t, 32> scalar{};  // a, reduced
  ed25519::PublicKey key{};          // a*B + T

  SmallOrderRSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_core_ed25519_scalar_random(scalar.data());
    ed25519::PublicKey a_b;
    if (crypto_scalarmult_ed25519_base_noclamp(a_b.data(), scalar.data()) != 0) std::abort();
    if (crypto_core_ed25519_add(key.data(), a_b.data(), torsion().data()) != 0) std::abort();
  }

  // A point of order 8.
  static ed25519::PublicKey torsion() {
    return {{0xC7, 0x17, 0x6A, 0x70, 0x3D, 0x4D, 0xD8, 0x4F, 0xBA, 0x3C, 0x0B, 0x76, 0x0D, 0x10, 0x67, 0x0F,
            0x2A, 0x20, 0x53, 0xFA, 0x2C, 0x39, 0xCC, 0xC6, 0x4E, 0xC7, 0xFD, 0x77, 0x92, 0xAC, 0x03, 0x7A}};
  }

  // A signature over `message` with a small-order R, or none when no R fits
  // this message.
  std::optional<ed25519::Signature> sign(const std::string& message) const {
    ed25519::PublicKey r{{0x01}};  // [0]T, the identity
    for (unsigned j = 0; j < 8; ++j) {
      std::array<uint8_t, 64> digest;
      crypto_hash_sha512_state h;
      crypto_hash_sha512_init(&h);
      crypto_hash_sha512_update(&h, r.data(), r.size());
      crypto_hash_sha512_update(&h, key.data(), key.size());
      crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(message.data()), message.size());
      crypto_hash_sha512_final(&h, digest.data());
      std::array<uint8_t, 32> k;
      crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
      if ((j + (k[0] & 7u)) % 8 == 0) {
        ed25519::Signature sig;
        std::copy(r.begin(), r.end(), sig.begin());
        crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), scalar.data());
        return sig;
      }
      ed25519::PublicKey next;
      if (crypto_core_ed25519_add(next.data(), r.data(), torsion().data()) != 0) std::abort();
      r = next;
    }
    return std::nullopt;
  }
};

}  // namespace kovra::testing
