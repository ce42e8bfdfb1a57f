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

  // The same framing for a driver that manages its own buffers.
  // The bytes encrypt() produces for n bytes of plaintext.
  static std::size_t sealed_size(std::size_t n);
  // encrypt() into out, which holds sealed_size(plaintext.size()) bytes.
  Status seal(ByteView plaintext, std::uint8_t* out);
  // The size of the whole frame (length prefix included) at the front of
  // received, or 0 while it is incomplete.
  static std::size_t whole_frame(ByteView received);
  // Decrypts the whole frame at the front of received; its plaintext
  // (frame size - 2 - kTagSize bytes) goes to out, which may point into
  // the frame itself.
  Status open(ByteView received, std::uint8_t* out);

 private:
  CipherState send_;
  CipherState receive_;
  Bytes pending_;
  std::size_t pos_ = 0;
};

}  // namespace kovra::p2p::noise
