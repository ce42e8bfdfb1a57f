// OpenSSL's low-level SHA-256 calls are deprecated in 3.x but remain the
// fastest way to hash many 48-byte messages that share a key prefix: the
// prefix is absorbed once and each keystream block costs one compression.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "network/obfuscation.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace kovra::network {
namespace {

constexpr uint32_t kLastBlock = 0xffffffffu;

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void digest_from_state(const SHA256_CTX& ctx, uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    uint32_t w = static_cast<uint32_t>(ctx.h[i]);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    std::memcpy(out + 4 * i, &w, 4);  // big-endian digest bytes
  }
}

void xor_block(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t m) {
  if (m == 32) {
    for (int i = 0; i < 4; ++i) {
      uint64_t a, b;
      std::memcpy(&a, in + 8 * i, 8);
      std::memcpy(&b, ks + 8 * i, 8);
      a ^= b;
      std::memcpy(out + 8 * i, &a, 8);
    }
    return;
  }
  for (size_t j = 0; j < m; ++j) out[j] = in[j] ^ ks[j];
}

// Produces keystream blocks for one key and nonce. The whole 64-byte
// blocks of the key are hashed once; what remains of the message (key tail,
// nonce, counter) is hashed per block from that saved state.
class Keystream {
 public:
  Keystream(std::span<const uint8_t> key, const ObfuscationNonce& nonce) {
    SHA256_Init(&prefix_);
    size_t whole = key.size() - key.size() % 64;
    SHA256_Update(&prefix_, key.data(), whole);
    work_ = prefix_;
    tail_len_ = key.size() - whole;
    std::memcpy(tail_, key.data() + whole, tail_len_);
    std::memcpy(tail_ + tail_len_, nonce.data(), nonce.size());
    counter_at_ = tail_len_ + nonce.size();
    tail_len_ = counter_at_ + 4;
    // With room for the padding byte and the 8-byte length, the rest of the
    // message is one prepared, padded block.
    single_block_ = tail_len_ + 9 <= 64;
    if (single_block_) {
      std::memset(tail_ + tail_len_, 0, sizeof(tail_) - tail_len_);
      tail_[tail_len_] = 0x80;
      uint64_t bits = static_cast<uint64_t>(key.size() + nonce.size() + 4) * 8;
      for (int i = 0; i < 8; ++i) tail_[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
  }

  void block(uint32_t n, uint8_t out[32]) {
    put_le32(tail_ + counter_at_, n);
    if (single_block_) {
      // Only the chaining value changes per block; restore just that.
      std::memcpy(work_.h, prefix_.h, sizeof work_.h);
      SHA256_Transform(&work_, tail_);
      digest_from_state(work_, out);
    } else {
      SHA256_CTX ctx = prefix_;
      SHA256_Update(&ctx, tail_, tail_len_);
      SHA256_Final(out, &ctx);
    }
  }

 private:
  SHA256_CTX prefix_;
  SHA256_CTX work_;
  uint8_t tail_[128];
  size_t tail_len_ = 0;
  size_t counter_at_ = 0;
  bool single_block_ = false;
};

}  // namespace

std::vector<uint8_t> apply_keystream(std::span<const uint8_t> key, const ObfuscationNonce& nonce,
                                     std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  if (key.empty() || data.empty()) return out;
  Keystream stream(key, nonce);
  uint8_t ks[32];
  uint32_t n = 0;
  for (size_t offset = 0; offset < data.size(); offset += 32) {
    size_t m = std::min<size_t>(32, data.size() - offset);
    stream.block(n, ks);
    xor_block(out.data() + offset, data.data() + offset, ks, m);
    if (n != kLastBlock) ++n;
  }
  return out;
}

std::vector<uint8_t> obfuscate_tensor_bytes(std::span<const uint8_t> key,
                                            const ObfuscationNonce& nonce,
                                            std::span<const uint8_t> data) {
  return apply_keystream(key, nonce, data);
}

ObfuscationNonce random_nonce() {
  ObfuscationNonce nonce;
  // OpenSSL keeps a DRBG per thread, seeded from the operating system. A
  // failure here means the system has no usable entropy source; carrying on
  // with a predictable nonce would be worse than stopping.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) std::abort();
  return nonce;
}

}  // namespace kovra::network
