/*
 * Checks key derivation against a known Argon2id result, the error text of each refused parameter,
 * the sealing round trip and the wiping of moved keys. Most derivations use tiny costs such as 64
 * KiB and one pass to stay quick. Error texts are compared in full where they are fixed, so
 * rewording a message in derive_backup_key breaks these tests.
 */
#include "node/backup_crypto.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::node {
namespace backup_crypto_test {

// Fixes the algorithm name to the accepted one, so a case built with it fails for its numbers or
// its salt, not its name.
KdfConfig kdf(uint32_t memory, uint32_t iterations, uint32_t parallelism, std::string salt_hex) {
  return KdfConfig{"argon2id", memory, iterations, parallelism, std::move(salt_hex)};
}

TEST(BackupKey, MatchesTheArgon2idReferenceVector) {
  // The reference implementation's own test: "password", "somesalt", t=2, m=2^16 KiB, p=1.
  Result<BackupKey> key = derive_backup_key("password", kdf(65536, 2, 1, hex_encode(std::string_view("somesalt"))));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(hex_encode(key->bytes()), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(BackupKey, LanesChangeTheKeyButThreadsDoNot) {
  std::string salt = hex_encode(std::string_view("0123456789abcdef"));
  Result<BackupKey> one = derive_backup_key("pw", kdf(64, 1, 1, salt));
  // 64 KiB is the least that 8 lanes allow, so both keys can share one memory cost and differ in
  // lanes alone. The derivation caps its threads at 4, so this key is computed with fewer threads
  // than lanes.
  Result<BackupKey> eight = derive_backup_key("pw", kdf(64, 1, 8, salt));
  ASSERT_TRUE(one.ok() && eight.ok());
  EXPECT_NE(hex_encode(one->bytes()), hex_encode(eight->bytes()));
  Result<BackupKey> again = derive_backup_key("pw", kdf(64, 1, 8, salt));
  EXPECT_EQ(hex_encode(eight->bytes()), hex_encode(again->bytes()));
}

TEST(BackupKey, RefusesBadParametersWithTheirTexts) {
  const std::string salt16 = std::string(32, 'a');
  struct Case {
    KdfConfig kdf;
    std::string password;
    std::string message;
  };
  // Each row breaks one rule and passes those checked before it. With 3 lanes the floor is 24 KiB,
  // so 16 is too small. The row with 16777216 lanes needs a huge memory cost to get past the lane
  // rule, which asks for 134217728 KiB. Fourteen hex digits make a 7-byte salt, one byte short.
  const std::vector<Case> cases = {
      {{"Argon2id", 64, 1, 1, salt16}, "pw", "unsupported KDF algorithm: Argon2id"},
      {{"argon2id", 64, 1, 1, "abc"}, "pw", "invalid salt hex: Odd number of digits"},
      {{"argon2id", 64, 1, 1, "zz"}, "pw", "invalid salt hex: Invalid character 'z' at position 0"},
      {kdf(7, 1, 1, salt16), "pw", "invalid argon2 params: memory cost is too small"},
      {kdf(16, 1, 3, salt16), "pw", "invalid argon2 params: memory cost is too small"},
      {kdf(64, 0, 1, salt16), "pw", "invalid argon2 params: time cost is too small"},
      {kdf(64, 1, 0, salt16), "pw", "invalid argon2 params: not enough threads"},
      {kdf(4294967295u, 1, 16777216, salt16), "pw", "invalid argon2 params: too many threads"},
      {kdf(64, 1, 1, std::string(14, 'a')), "pw", "argon2 derivation failed: salt is too short"},
  };
  for (const Case& c : cases) {
    Result<BackupKey> r = derive_backup_key(c.password, c.kdf);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An eight-byte salt is enough.
  EXPECT_TRUE(derive_backup_key("pw", kdf(8, 1, 1, std::string(16, 'a'))).ok());
}

TEST(BackupKey, RefusesMoreMemoryThanTheMachineHas) {
  uint64_t physical = physical_memory_kib();
  // With an unknown memory size the limit is skipped, and the call below would really ask for 4
  // TiB.
  ASSERT_GT(physical, 0u);
  if (physical >= 4294967295u) GTEST_SKIP() << "this machine has 4 TiB or more";
  Result<BackupKey> r = derive_backup_key("pw", kdf(4294967295u, 1, 1, std::string(32, 'a')));
  ASSERT_FALSE(r.ok());
  // A search from position 0 that returns 0 means the message starts with this text; the machine's
  // own figure follows it and varies.
  EXPECT_EQ(r.error().message().rfind("argon2 derivation failed: memory cost of 4294967295 KiB is more than the "
                                      "physical memory of this machine (",
                                      0),
            0u)
      << r.error().message();
}

TEST(BackupCipher, SealsAndOpens) {
  BackupKey key;
  random_bytes(key.bytes());
  std::array<uint8_t, kBackupNonceSize> nonce;
  random_bytes(nonce);
  std::string text = "{\"secret_key_hex\":\"00\"}";
  std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Result<std::vector<uint8_t>> sealed = encrypt_backup(key, nonce, plain);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), text.size() + kBackupTagSize);
  std::optional<std::vector<uint8_t>> opened = decrypt_backup(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  // The text is 23 bytes and its sealed form 39. Steps of 7 flip a bit at 0, 7, 14 and 21 in the
  // ciphertext and at 28 and 35 in the tag, so both parts are shown to be protected.
  for (size_t i = 0; i < sealed->size(); i += 7) {
    std::vector<uint8_t> bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(decrypt_backup(key, nonce, bad)) << i;
  }
  std::array<uint8_t, kBackupNonceSize> other_nonce = nonce;
  other_nonce[3] ^= 0x80;
  EXPECT_FALSE(decrypt_backup(key, other_nonce, *sealed));
  // One byte less than the tag, so this is refused by length before the cipher runs.
  std::vector<uint8_t> short_sealed(sealed->begin(), sealed->begin() + 15);
  EXPECT_FALSE(decrypt_backup(key, nonce, short_sealed));
}

// The key stays readable after a move because its storage is a plain array; the check looks at the
// byte that was set to 0x42.
TEST(BackupKeyMemory, MovedFromKeysAreWiped) {
  BackupKey a;
  a.bytes()[0] = 0x42;
  BackupKey b = std::move(a);
  EXPECT_EQ(b.bytes()[0], 0x42);
  EXPECT_EQ(a.bytes()[0], 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace backup_crypto_test
}  // namespace kovra::node
