#include "network/obfuscation.h"

#include <gtest/gtest.h>

#include <set>

#include "core/hex.h"

namespace kovra::network {
namespace obfuscation_test {

std::vector<uint8_t> iota(size_t n, uint8_t start = 0, uint8_t step = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * step);
  return v;
}

ObfuscationNonce test_nonce() {
  ObfuscationNonce n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(100 + i);
  return n;
}

// Expected values computed independently with Python's hashlib:
//   import hashlib, struct
//   def ks(key, nonce, data):
//       out = bytearray()
//       for i in range(0, len(data), 32):
//           b = hashlib.sha256(key + nonce + struct.pack('<I', min(i // 32, 0xffffffff))).digest()
//           out += bytes(x ^ y for x, y in zip(data[i:i+32], b))
//       return bytes(out)
//   nonce = bytes(range(100, 112)); data = bytes(range(70))
//   ks(bytes(range(32)), nonce, data).hex()
//   for kl in (39, 40, 74, 130): ks(bytes((i*7) & 255 for i in range(kl)), nonce, data).hex()
//   ks(b'\x5a' * 50, nonce, bytes(33)).hex();  ks(b'k', bytes(12), b'hello world').hex()
// Key lengths 39/40 sit on either side of the one-compression boundary;
// 50 leaves a remainder of 48..63 mod 64; 74 and 130 have whole key blocks.
TEST(ObfuscationTest, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> key;
    ObfuscationNonce nonce;
    std::vector<uint8_t> data;
    std::string hex;
  } cases[] = {
      {iota(32), test_nonce(), iota(70),
       "7e9394e51d7be6da6792f71d010174727630a71e74851e2f457932944fc55929a9ac04e1e5bd8728b15d989a2428fcb9"
       "aa905488d2aaa857bcb35e28fc8a450e4a4f9518762f"},
      {iota(39, 0, 7), test_nonce(), iota(70),
       "3375b81a9a48d80db8bfeca9aa9a4f551fb3a97e71155608704b286e7b34ce6beb1a80bac4b9c58b7da78561e8a0f237"
       "026d47f635b8413e7b3d89a82abb934757b9ab36d3ea"},
      {iota(40, 0, 7), test_nonce(), iota(70),
       "89d98e4fd951bc3e15deeaf3bc0b699f730d8c96b13f1c37ac130af59cd0eeb0fed84618d755bb5117ca3cd90232dcbd"
       "cc3e40a9bb735970d7ea3444867ef61a5d7407b3cbb1"},
      {iota(74, 0, 7), test_nonce(), iota(70),
       "49e64c2062b852aca4f9ad29ba7e42c38fc38afde339fdc96c9eb25dad3e43a05a8e350e6cd74d9c7f76af6df6dcf8e0"
       "9b0155c07dad58a8d368d30acb9492816feb1411a6b9"},
      {iota(130, 0, 7), test_nonce(), iota(70),
       "c7c0732d99edf115d8b6a87916b50ec88a6d56c554a1f22262faa56bf1f6eaba1e0aefba319a4441c392e1ee91f40f16"
       "c2ea678bcc6b8540b129fb18f55364ff0f98381db6e3"},
      {std::vector<uint8_t>(50, 0x5a), test_nonce(), std::vector<uint8_t>(33, 0),
       "8da10411df57c1ccb1924038dc961bc5c837f83a44c4dd66b41f61cb2f0fb5593f"},
      {{'k'}, ObfuscationNonce{}, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       "357504b3ee8a8f01ff0c16"},
  };
  for (const auto& c : cases) {
    auto out = obfuscate_tensor_bytes(c.key, c.nonce, c.data);
    EXPECT_EQ(hex_encode(out), c.hex) << "key length " << c.key.size();
    EXPECT_EQ(apply_keystream(c.key, c.nonce, out), c.data);
  }
}

TEST(ObfuscationTest, EmptyKeyOrEmptyData) {
  auto data = iota(40);
  EXPECT_EQ(apply_keystream({}, test_nonce(), data), data);
  EXPECT_TRUE(apply_keystream(iota(32), test_nonce(), {}).empty());
  EXPECT_TRUE(apply_keystream({}, test_nonce(), {}).empty());
}

TEST(ObfuscationTest, WrongNonceDoesNotRestoreAndKeystreamIgnoresData) {
  auto key = iota(32);
  auto data = iota(100, 3);
  auto out = apply_keystream(key, test_nonce(), data);
  ObfuscationNonce other = test_nonce();
  other[11] ^= 1;
  EXPECT_NE(apply_keystream(key, other, out), data);

  auto changed = data;
  changed[5] ^= 0xff;
  changed[77] ^= 0x01;
  auto out2 = apply_keystream(key, test_nonce(), changed);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(out[i] != out2[i], data[i] != changed[i]) << i;
  }
}

TEST(ObfuscationTest, RandomNoncesDiffer) {
  std::set<ObfuscationNonce> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_nonce());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace obfuscation_test
}  // namespace kovra::network
