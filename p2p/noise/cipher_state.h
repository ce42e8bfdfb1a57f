#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
using Key = std::array<std::uint8_t, kKeySize>;

// ChaCha20-Poly1305 under one key with the Noise nonce counter (four zero
// bytes, then the 64-bit counter little-endian). Move-only: a copied
// cipher state would reuse nonces.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }

  // Appends the ciphertext and tag of plaintext to out (plaintext as is
  // while no key is set).
  Status encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Appends the plaintext of ciphertext to out; an error when the tag does
  // not verify.
  Status decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out);

  // The same on raw memory, for the transport path where zero-filling a
  // vector before overwriting it costs as much as a copy. encrypt_to
  // writes plaintext.size() + kTagSize bytes, decrypt_to
  // ciphertext.size() - kTagSize; out may be the input itself (in place)
  // but must not overlap it otherwise.
  Status encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out);
  Status decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

}  // namespace kovra::p2p::noise
