#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// The two primitives of the wallet backup: Argon2id key derivation from the
// password and XChaCha20-Poly1305 sealing of the key material.
namespace kovra::node {

// How the backup key was derived. Only "argon2id" is accepted.
struct KdfConfig {
  std::string algorithm;
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  std::string salt;  // hexadecimal

  bool operator==(const KdfConfig&) const = default;
};

// A 32-byte derived key that wipes itself (and every moved-from copy).
class BackupKey {
 public:
  static constexpr size_t kSize = 32;
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  BackupKey(BackupKey&& other) noexcept;
  BackupKey& operator=(BackupKey&& other) noexcept;
  ~BackupKey();

  std::span<uint8_t, kSize> bytes() { return bytes_; }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Argon2id (RFC 9106, version 0x13) of the password's UTF-8 bytes with the
// salt and costs of kdf; 32 bytes out. Errors: "unsupported KDF algorithm:
// X", "invalid salt hex: ...", "invalid argon2 params: <reason>",
// "argon2 derivation failed: <reason>". A memory cost above the machine's
// physical memory is refused before any memory is taken.
Result<BackupKey> derive_backup_key(std::string_view password, const KdfConfig& kdf);

// The physical memory of this machine in KiB (0 when unknown).
uint64_t physical_memory_kib();

inline constexpr size_t kBackupNonceSize = 24;
inline constexpr size_t kBackupTagSize = 16;

// XChaCha20-Poly1305 with empty associated data: the ciphertext followed by
// the 16-byte tag.
Result<std::vector<uint8_t>> encrypt_backup(const BackupKey& key,
                                            std::span<const uint8_t, kBackupNonceSize> nonce,
                                            std::span<const uint8_t> plaintext);

// The plaintext, or none when sealed is shorter than the tag or the tag
// does not verify.
std::optional<std::vector<uint8_t>> decrypt_backup(const BackupKey& key,
                                                   std::span<const uint8_t, kBackupNonceSize> nonce,
                                                   std::span<const uint8_t> sealed);

// Fills out from the operating system's secure generator.
void random_bytes(std::span<uint8_t> out);

}  // namespace kovra::node
