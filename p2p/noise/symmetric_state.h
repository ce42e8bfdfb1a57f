#pragma once

#include <array>
#include <utility>

#include "p2p/noise/cipher_state.h"

namespace kovra::p2p::noise {

using Hash = std::array<std::uint8_t, 32>;

// The Noise SymmetricState for SHA-256: chaining key, handshake hash and
// the handshake cipher.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  Status encrypt_and_hash(ByteView plaintext, Bytes& out);
  Status decrypt_and_hash(ByteView ciphertext, Bytes& out);
  // The two transport keys: initiator-to-responder first.
  std::pair<Key, Key> split() const;

  bool has_key() const { return cipher_.has_key(); }
  const Hash& handshake_hash() const { return h_; }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

// HKDF of Noise with HMAC-SHA256 and two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView input_key_material);

}  // namespace kovra::p2p::noise
