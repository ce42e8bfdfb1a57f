/*
 * Turns a password into a 32-byte key with Argon2id, then seals and opens backup bytes under that
 * key with libsodium. Deriving comes first; the key travels by move, and the buffer it leaves is
 * wiped. Parameters are checked here before libargon2 sees them, which gives each bad value a
 * fixed error text and keeps the later narrowing casts in range. Sealing, opening and random bytes
 * initialise libsodium on entry, so callers need no setup step.
 */
#include "node/backup_crypto.h"

#include <argon2.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>

#include "core/hex.h"

namespace kovra::node {
namespace {

// The function-local static runs sodium_init once, even when several threads arrive together;
// later calls cost next to nothing.
void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}

}  // namespace

// Moving an array copies its bytes, so the source has to be wiped by hand or the key would remain
// in two places.
BackupKey::BackupKey(BackupKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

BackupKey& BackupKey::operator=(BackupKey&& other) noexcept {
  // Without this test a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

BackupKey::~BackupKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

uint64_t physical_memory_kib() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1. The 0 returned here makes derive_backup_key skip its memory
  // limit.
  if (pages <= 0 || page_size <= 0) return 0;
  // Multiplies in 64 bits before dividing: 4194304 pages of 4096 bytes give 16777216 KiB.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 1024;
}

Result<BackupKey> derive_backup_key(std::string_view password, const KdfConfig& kdf) {
  if (kdf.algorithm != "argon2id") return Error("unsupported KDF algorithm: " + kdf.algorithm);
  Result<std::vector<uint8_t>> salt = hex_decode(kdf.salt);
  if (!salt.ok()) return Error("invalid salt hex: " + salt.error().message());
  auto params = [](const char* reason) { return Error(std::string("invalid argon2 params: ") + reason); };
  if (kdf.memory_kib < 8) return params("memory cost is too small");
  // Argon2 needs 8 KiB per lane, so 3 lanes need 24 and a cost of 16 is refused. The product is
  // widened because 8 times 536870912 lanes would wrap to 0 in 32 bits. Zero lanes pass here and
  // are caught below.
  if (static_cast<uint64_t>(kdf.memory_kib) < 8 * static_cast<uint64_t>(kdf.parallelism)) {
    return params("memory cost is too small");
  }
  if (kdf.iterations == 0) return params("time cost is too small");
  if (kdf.parallelism == 0) return params("not enough threads");
  if (kdf.parallelism > 16777215) return params("too many threads");
  auto failed = [](const std::string& reason) { return Error("argon2 derivation failed: " + reason); };
  if (salt->size() < 8) return failed("salt is too short");
  if (salt->size() > 0xFFFFFFFFu) return failed("salt is too long");
  if (password.size() > 0xFFFFFFFFu) return failed("password is too long");
  // A backup file names its own memory cost (up to 4 TiB). Asking the
  // kernel for more than the machine has would get the process killed
  // rather than an error, so such a file is refused here.
  uint64_t physical = physical_memory_kib();
  if (physical != 0 && kdf.memory_kib > physical) {
    return failed("memory cost of " + std::to_string(kdf.memory_kib) +
                  " KiB is more than the physical memory of this machine (" + std::to_string(physical) +
                  " KiB)");
  }

  BackupKey key;
  // Zeroed fields leave the optional secret, the associated data and the allocator callbacks
  // unset.
  argon2_context ctx{};
  ctx.out = key.bytes().data();
  ctx.outlen = BackupKey::kSize;
  // libargon2 takes a mutable pointer but does not write through it unless
  // ARGON2_FLAG_CLEAR_PASSWORD is set.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = salt->data();
  ctx.saltlen = static_cast<uint32_t>(salt->size());
  ctx.t_cost = kdf.iterations;
  ctx.m_cost = kdf.memory_kib;
  ctx.lanes = kdf.parallelism;
  // Lanes are part of the result, threads are not: 8 lanes on 4 threads give the same key as on 8.
  ctx.threads = std::min<uint32_t>(kdf.parallelism, 4);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return failed(argon2_error_message(rc));
  return key;
}

Result<std::vector<uint8_t>> encrypt_backup(const BackupKey& key,
                                            std::span<const uint8_t, kBackupNonceSize> nonce,
                                            std::span<const uint8_t> plaintext) {
  ensure_sodium();
  // Leaves room for the tag: 10 bytes of plaintext become 26.
  std::vector<uint8_t> sealed(plaintext.size() + kBackupTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plaintext.data(), plaintext.size(),
                                                 nullptr, 0, nullptr, nonce.data(), key.bytes().data()) != 0) {
    return Error("message too long");
  }
  sealed.resize(len);
  return sealed;
}

std::optional<std::vector<uint8_t>> decrypt_backup(const BackupKey& key,
                                                   std::span<const uint8_t, kBackupNonceSize> nonce,
                                                   std::span<const uint8_t> sealed) {
  ensure_sodium();
  // Must come before the subtraction below, which would wrap for an input shorter than 16 bytes.
  // Exactly 16 bytes can open to an empty plaintext.
  if (sealed.size() < kBackupTagSize) return std::nullopt;
  std::vector<uint8_t> plain(sealed.size() - kBackupTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                 nullptr, 0, nonce.data(), key.bytes().data()) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace kovra::node
