#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/int128.h"
#include "node/backup_crypto.h"
#include "codec/json/record.h"

// The password-protected wallet backup: the node key sealed with
// XChaCha20-Poly1305 under an Argon2id key, plus the public key in clear,
// in one indented JSON file.
namespace kovra::node {

struct WalletBackupEnvelope {
  uint32_t version = 0;
  KdfConfig kdf;
  std::string cipher;
  std::string nonce;           // 24 bytes, hex
  std::string ciphertext;      // sealed payload and tag, hex
  std::string public_key_hex;  // the wallet address
  u128 created_at_ms = 0;      // read, never used
};

// The sealed plaintext, as compact JSON.
struct WalletBackupPayload {
  std::string secret_key_hex;
  std::string public_key_hex;
};

constexpr auto json_schema(json::Tag<KdfConfig>) {
  using json::field;
  return json::record<KdfConfig>("KdfConfig", field("algorithm", &KdfConfig::algorithm),
                                 field("memory_kib", &KdfConfig::memory_kib),
                                 field("iterations", &KdfConfig::iterations),
                                 field("parallelism", &KdfConfig::parallelism), field("salt", &KdfConfig::salt));
}

constexpr auto json_schema(json::Tag<WalletBackupEnvelope>) {
  using E = WalletBackupEnvelope;
  using json::field;
  return json::record<E>("WalletBackupEnvelope", field("version", &E::version), field("kdf", &E::kdf),
                         field("cipher", &E::cipher), field("nonce", &E::nonce),
                         field("ciphertext", &E::ciphertext), field("public_key_hex", &E::public_key_hex),
                         field("created_at_ms", &E::created_at_ms));
}

constexpr auto json_schema(json::Tag<WalletBackupPayload>) {
  using P = WalletBackupPayload;
  using json::field;
  return json::record<P>("WalletBackupPayload", field("secret_key_hex", &P::secret_key_hex),
                         field("public_key_hex", &P::public_key_hex));
}

Result<WalletBackupEnvelope> parse_backup_envelope(std::string_view text);
Result<WalletBackupPayload> parse_backup_payload(std::string_view bytes);

// Seals the key of the identity file (which must exist) into a new backup
// at out_path with fresh salt and nonce. The file is written atomically,
// mode 0600, only after derivation and sealing succeeded. Returns the
// wallet address.
Result<std::string> export_wallet_backup(const std::filesystem::path& identity_path,
                                         const std::filesystem::path& out_path, std::string_view password,
                                         uint32_t memory_kib, uint32_t iterations, uint32_t parallelism);

// Restores the identity file from a backup. Refuses an existing identity
// file unless force; writes it (atomically) only after every check passed.
// version and cipher are not checked here. Returns the wallet address.
Result<std::string> import_wallet_backup(const std::filesystem::path& backup_path,
                                         const std::filesystem::path& identity_path, std::string_view password,
                                         bool force);

// Checks version 1, the cipher name, then opens the backup as import does;
// writes nothing. Returns the wallet address.
Result<std::string> verify_wallet_backup(const std::filesystem::path& backup_path, std::string_view password);

}  // namespace kovra::node
