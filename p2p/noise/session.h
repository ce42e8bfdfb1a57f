#pragma once

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/noise/cipher_state.h"

namespace kovra::p2p::noise {

// Largest Noise message, and the plaintext that fits into one.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;

// The secure channel after the handshake: turns plaintext into frames of
// <2-byte big-endian length><ciphertext> and back.
class Session {
 public:
  Session(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // Appends the frames that carry plaintext to out.
  Status encrypt(ByteView plaintext, Bytes& out);

  // Appends received bytes, and the plaintext of every whole frame they
  // complete to plaintext. An error (forged or corrupted frame) is final.
  Status decrypt(ByteView received, Bytes& plaintext);

  // Received bytes of a frame not yet complete (never more than one frame).
  std::size_t buffered() const { return pending_.size(); }

 private:
  CipherState send_;
  CipherState receive_;
  Bytes pending_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::p2p::noise
