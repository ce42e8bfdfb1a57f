/*
 * Moves a node key between its identity file and a password-sealed JSON backup. Export loads the
 * key, derives a sealing key from the password and a fresh salt, encrypts the payload and writes
 * the envelope. Import and verify parse that envelope and share open_backup, which derives the
 * same key again, decrypts and compares public keys. Writing to disk is the last step of export
 * and import, so an earlier failure leaves existing files as they were.
 */
#include "node/wallet_backup.h"

#include <sodium.h>
#include <sys/stat.h>

#include <array>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/hex.h"
#include "node/file_io.h"
#include "node/identity.h"
#include "node/signing_key.h"

namespace kovra::node {
namespace {

// One text for a wrong password and for altered bytes, since a failed authentication tag doesn't
// tell them apart.
constexpr std::string_view kDecryptionFailed = "wallet backup decryption failed (wrong password or corrupted file)";

// Turns a parser error into a plain Error that keeps the parser's text, position included.
template <class T>
Result<T> read_record(std::string_view text) {
  json::JsonReadResult<T> r = json::read_json_bytes<T>(text);
  if (!r.ok()) return Error(r.error().text());
  return std::move(r.value());
}

// sodium_memzero, because a compiler may drop a plain memset on a buffer that isn't read again.
// The size stays; the content becomes zero.
void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }
void wipe(std::vector<uint8_t>& v) { sodium_memzero(v.data(), v.size()); }

Result<WalletBackupEnvelope> read_backup_file(const std::filesystem::path& path) {
  Result<std::string> text = read_utf8_file(path);
  if (!text.ok()) return text.error().context("failed to read wallet backup " + path.string());
  return parse_backup_envelope(*text);
}

// Steps shared by import and verification: derive, open, check the key.
Result<NodeSigningKey> open_backup(const WalletBackupEnvelope& envelope, std::string_view password) {
  Result<BackupKey> key = derive_backup_key(password, envelope.kdf);
  if (!key.ok()) return key.error();
  Result<std::vector<uint8_t>> nonce = hex_decode(envelope.nonce);
  if (!nonce.ok()) return Error("invalid nonce hex: " + nonce.error().message());
  // The span below has a fixed extent, so a shorter vector would be read past its end: 46 hex
  // digits decode to 23 bytes and stop here.
  if (nonce->size() != kBackupNonceSize) return Error("invalid backup nonce length");
  Result<std::vector<uint8_t>> sealed = hex_decode(envelope.ciphertext);
  if (!sealed.ok()) return Error("invalid ciphertext hex: " + sealed.error().message());
  std::optional<std::vector<uint8_t>> plain =
      decrypt_backup(*key, std::span<const uint8_t, kBackupNonceSize>(nonce->data(), kBackupNonceSize), *sealed);
  if (!plain) return Error(std::string(kDecryptionFailed));
  Result<WalletBackupPayload> payload =
      parse_backup_payload(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The payload owns its strings by now. Wiping before the test clears the buffer after a failed
  // parse too.
  wipe(*plain);
  if (!payload.ok()) return payload.error();
  Result<std::vector<uint8_t>> seed = hex_decode(payload->secret_key_hex);
  wipe(payload->secret_key_hex);
  if (!seed.ok()) return Error("invalid secret key in backup payload: " + seed.error().message());
  // signing_key_from_secret takes exactly 32 bytes; 62 hex digits decode to 31 and are refused.
  if (seed->size() != 32) {
    wipe(*seed);
    return Error("invalid secret key length in backup payload");
  }
  NodeSigningKey signing_key = signing_key_from_secret(std::span<const uint8_t, 32>(seed->data(), 32));
  wipe(*seed);
  std::string address = wallet_address_from_key(signing_key);
  // The address is derived from the seed and compared as text with both stored copies, so the
  // clear one in the envelope can't name another wallet. Upper-case hex of the right key fails as
  // well.
  if (address != payload->public_key_hex || address != envelope.public_key_hex) {
    return Error("wallet backup pubkey mismatch");
  }
  return signing_key;
}

}  // namespace

Result<WalletBackupEnvelope> parse_backup_envelope(std::string_view text) {
  return read_record<WalletBackupEnvelope>(text);
}

Result<WalletBackupPayload> parse_backup_payload(std::string_view bytes) {
  return read_record<WalletBackupPayload>(bytes);
}

Result<std::string> export_wallet_backup(const std::filesystem::path& identity_path,
                                         const std::filesystem::path& out_path, std::string_view password,
                                         uint32_t memory_kib, uint32_t iterations, uint32_t parallelism) {
  // The backup written over the identity file would leave a node that no
  // longer starts. Compared as files, so any spelling of the path (or a
  // link to the file) counts.
  std::error_code same_ec;
  // On an error equivalent returns false, so an out_path that doesn't exist yet passes. same_ec
  // needs no look: load_identity reports a missing identity.
  if (std::filesystem::equivalent(out_path, identity_path, same_ec)) {
    return Error("refusing to write the wallet backup over the identity file " + identity_path.string());
  }
  Result<NodeSigningKey> identity = load_identity(identity_path);
  if (!identity.ok()) return identity.error();
  std::string address = wallet_address_from_key(*identity);
  WalletBackupPayload payload{hex_encode(identity->seed), address};
  std::string plain = json::write_json_compact(payload);
  wipe(payload.secret_key_hex);

  std::array<uint8_t, 16> salt;
  random_bytes(salt);
  // The envelope carries all that the derivation needs except the password; the salt's 16 bytes
  // become 32 hex digits. Unusable costs, such as 0 iterations, fail in the next call, before a
  // directory or file is made.
  KdfConfig kdf{"argon2id", memory_kib, iterations, parallelism, hex_encode(salt)};
  Result<BackupKey> key = derive_backup_key(password, kdf);
  if (!key.ok()) {
    wipe(plain);
    return key.error();
  }
  std::array<uint8_t, kBackupNonceSize> nonce;
  random_bytes(nonce);
  Result<std::vector<uint8_t>> sealed =
      encrypt_backup(*key, nonce, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  wipe(plain);
  if (!sealed.ok()) return Error("wallet backup encryption failed: " + sealed.error().message());

  WalletBackupEnvelope envelope{1,        std::move(kdf), "xchacha20poly1305", hex_encode(nonce),
                                hex_encode(*sealed), address, now_ms()};
  if (Status s = create_parent_dirs(out_path); !s.ok()) {
    return s.error().context("failed to create the directory of " + out_path.string());
  }
  if (Status s = write_file_atomically(out_path, json::write_json_pretty(envelope), 0600); !s.ok()) {
    return s.error().context("failed to write wallet backup " + out_path.string());
  }
  return address;
}

Result<std::string> import_wallet_backup(const std::filesystem::path& backup_path,
                                         const std::filesystem::path& identity_path, std::string_view password,
                                         bool force) {
  // lstat: a link whose target is gone (an unmounted volume) is an
  // identity too, not room for a new one.
  struct stat st;
  // Tested before the backup is read, so an existing identity is reported even if the backup is
  // missing too.
  if (!force && ::lstat(identity_path.c_str(), &st) == 0) {
    return Error("identity file already exists at " + identity_path.string() + " (use --force to overwrite)");
  }
  Result<WalletBackupEnvelope> envelope = read_backup_file(backup_path);
  if (!envelope.ok()) return envelope.error();
  Result<NodeSigningKey> key = open_backup(*envelope, password);
  if (!key.ok()) return key.error();
  // Reached only with a key that passed open_backup, so a wrong password leaves the old identity
  // in place even under force.
  if (Status s = save_identity(*key, identity_path); !s.ok()) return s.error();
  return wallet_address_from_key(*key);
}

Result<std::string> verify_wallet_backup(const std::filesystem::path& backup_path, std::string_view password) {
  Result<WalletBackupEnvelope> envelope = read_backup_file(backup_path);
  if (!envelope.ok()) return envelope.error();
  // Version and cipher are refused before the costly derivation starts.
  if (envelope->version != 1) {
    return Error("unsupported wallet backup version " + std::to_string(envelope->version));
  }
  if (envelope->cipher != "xchacha20poly1305") return Error("unsupported wallet backup cipher " + envelope->cipher);
  Result<NodeSigningKey> key = open_backup(*envelope, password);
  if (!key.ok()) return key.error();
  return wallet_address_from_key(*key);
}

}  // namespace kovra::node
