/*
 * Runs export, import and verify on real files in a temporary directory. The fixture creates an
 * identity, exports it once and keeps the parsed envelope; tests then edit a copy of that
 * envelope, or seal another payload under the same key, and look at the result. Error texts are
 * compared word for word, so rewording one in the code under test breaks cases here. Several
 * failing calls are also checked for leaving files as they were.
 */
#include "node/wallet_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/hex.h"
#include "node/identity.h"
#include "node/test_dir.h"

namespace kovra::node {
namespace wallet_backup_test {

// Argon2 needs at least 8 KiB per lane, so 64 KiB is enough for the two lanes used in SetUp.
constexpr uint32_t kMemory = 64;  // cheap costs keep the suite fast
constexpr uint32_t kIterations = 1;
constexpr const char* kDecryptionFailed = "wallet backup decryption failed (wrong password or corrupted file)";

class WalletBackup : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    identity_ = dir_ / "identity.json";
    key_ = load_or_create_identity(identity_).value();
    backup_ = dir_ / "backups" / "wallet.json";
    Result<std::string> address = export_wallet_backup(identity_, backup_, "correct horse", kMemory, kIterations, 2);
    ASSERT_TRUE(address.ok()) << address.error().message();
    ASSERT_EQ(*address, wallet_address_from_key(key_));
    envelope_ = parse_backup_envelope(read(backup_)).value();
  }

  // Writes a copy of the backup with one change and returns its path.
  std::filesystem::path tampered(const std::function<void(WalletBackupEnvelope&)>& edit) {
    WalletBackupEnvelope e = envelope_;
    edit(e);
    // The file name is the same each time, so a second call overwrites the first copy; use the
    // path before calling again.
    return write("tampered.json", json::write_json_pretty(e));
  }

  // Seals a payload of our choosing under the backup's own key.
  std::filesystem::path with_payload(const std::string& payload) {
    // Password and kdf are those of SetUp, so this is the key that sealed the backup. The nonce is
    // kept as well because only the ciphertext is replaced below. Decryption therefore succeeds,
    // and an error can come only from the payload's own checks.
    BackupKey key = derive_backup_key("correct horse", envelope_.kdf).value();
    std::vector<uint8_t> nonce = hex_decode(envelope_.nonce).value();
    std::vector<uint8_t> sealed =
        encrypt_backup(key, std::span<const uint8_t, kBackupNonceSize>(nonce.data(), kBackupNonceSize),
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))
            .value();
    return tampered([&](WalletBackupEnvelope& e) { e.ciphertext = hex_encode(sealed); });
  }

  std::filesystem::path identity_, backup_;
  NodeSigningKey key_;
  WalletBackupEnvelope envelope_;
};

TEST_F(WalletBackup, FileLayout) {
  std::string text = read(backup_);
  EXPECT_EQ(envelope_.version, 1u);
  EXPECT_EQ(envelope_.cipher, "xchacha20poly1305");
  EXPECT_EQ(envelope_.kdf, (KdfConfig{"argon2id", kMemory, kIterations, 2, envelope_.kdf.salt}));
  // Hex takes two digits a byte: 16 bytes of salt, 24 of nonce. The compact payload is 169 bytes,
  // two 64-digit keys and 41 characters of names and punctuation; with the 16-byte tag that makes
  // 185 bytes, or 370 digits.
  EXPECT_EQ(envelope_.kdf.salt.size(), 32u);
  EXPECT_EQ(envelope_.nonce.size(), 48u);
  EXPECT_EQ(envelope_.ciphertext.size(), 370u);
  EXPECT_EQ(envelope_.public_key_hex, wallet_address_from_key(key_));
  EXPECT_GT(envelope_.created_at_ms, 1600000000000u);
  // Fixes the whole text: member order, two-space indent, the time as a bare number and no final
  // newline. Values that change from run to run come from the parsed envelope.
  std::string expected = "{\n  \"version\": 1,\n  \"kdf\": {\n    \"algorithm\": \"argon2id\",\n    \"memory_kib\": 64,\n"
                         "    \"iterations\": 1,\n    \"parallelism\": 2,\n    \"salt\": \"" + envelope_.kdf.salt +
                         "\"\n  },\n  \"cipher\": \"xchacha20poly1305\",\n  \"nonce\": \"" + envelope_.nonce +
                         "\",\n  \"ciphertext\": \"" + envelope_.ciphertext + "\",\n  \"public_key_hex\": \"" +
                         envelope_.public_key_hex + "\",\n  \"created_at_ms\": " + u128_to_string(envelope_.created_at_ms) +
                         "\n}";
  EXPECT_EQ(text, expected);
  struct stat st;
  ASSERT_EQ(stat(backup_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WalletBackup, RoundTripThroughVerifyAndImport) {
  Result<std::string> verified = verify_wallet_backup(backup_, "correct horse");
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(*verified, wallet_address_from_key(key_));

  std::filesystem::path restored = dir_ / "other" / "identity.json";
  Result<std::string> imported = import_wallet_backup(backup_, restored, "correct horse", false);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(*imported, wallet_address_from_key(key_));
  EXPECT_EQ(load_identity(restored).value(), key_);
  // Equal bytes, not just equal keys: a restored identity file can't be told from the one first
  // created.
  EXPECT_EQ(read(restored), read(identity_));
}

// Key, password and costs are the same, so only the fresh salt and nonce can make the ciphertexts
// differ.
TEST_F(WalletBackup, ExportsDifferEachTime) {
  std::filesystem::path second = dir_ / "second.json";
  ASSERT_TRUE(export_wallet_backup(identity_, second, "correct horse", kMemory, kIterations, 2).ok());
  WalletBackupEnvelope other = parse_backup_envelope(read(second)).value();
  EXPECT_NE(other.kdf.salt, envelope_.kdf.salt);
  EXPECT_NE(other.nonce, envelope_.nonce);
  EXPECT_NE(other.ciphertext, envelope_.ciphertext);
  EXPECT_EQ(other.public_key_hex, envelope_.public_key_hex);
}

TEST_F(WalletBackup, ImportRefusesAnExistingIdentityBeforeReadingTheBackup) {
  std::string before = read(identity_);
  // This backup doesn't exist, yet the error must be about the identity, which proves the order of
  // the two checks.
  Result<std::string> r = import_wallet_backup(dir_ / "no-such-backup.json", identity_, "correct horse", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "identity file already exists at " + identity_.string() + " (use --force to overwrite)");
  EXPECT_EQ(read(identity_), before);
  // A link into a volume that is not mounted is there all the same.
  const auto dangling = dir_ / "dangling.json";
  // mnt is never created, so stat would find nothing here while lstat still sees the link.
  std::filesystem::create_symlink(dir_ / "mnt" / "identity.json", dangling);
  r = import_wallet_backup(backup_, dangling, "correct horse", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "identity file already exists at " + dangling.string() + " (use --force to overwrite)");
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

TEST_F(WalletBackup, WrongPasswordChangesNothingEvenWithForce) {
  NodeSigningKey other = generate_signing_key();
  // Puts a different key in place, so the last import has to change the file; otherwise an import
  // that wrote nothing would pass.
  ASSERT_TRUE(save_identity(other, identity_).ok());
  std::string before = read(identity_);
  Result<std::string> r = import_wallet_backup(backup_, identity_, "wrong horse", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kDecryptionFailed);
  EXPECT_EQ(read(identity_), before);
  EXPECT_EQ(verify_wallet_backup(backup_, "wrong horse").error().message(), kDecryptionFailed);
  ASSERT_TRUE(import_wallet_backup(backup_, identity_, "correct horse", true).ok());
  EXPECT_EQ(load_identity(identity_).value(), key_);
}

TEST_F(WalletBackup, EachTamperedFieldIsCaught) {
  // Two expected results, because import doesn't look at version and cipher: the first two cases
  // fail to verify but do import.
  struct Case {
    const char* what;
    std::function<void(WalletBackupEnvelope&)> edit;
    std::string verify_error;  // empty: verifies
    std::string import_error;  // empty: imports
  };
  // Decodes to the same bytes as the right key, so only a comparison of the text can refuse it.
  std::string upper_key = envelope_.public_key_hex;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The new digit is valid hex and differs from the old one, so decoding succeeds and the change
  // is left for decryption to catch.
  auto flip = [](std::string& hex, size_t at) { hex[at] = hex[at] == '0' ? '1' : '0'; };
  const std::string bad_version = "unsupported wallet backup version 2";
  // Lengths are in hex digits. A salt cut to 14 is 7 bytes, below Argon2's minimum of 8; cut to 16
  // it is accepted but derives another key, as does any changed but valid cost, so decryption
  // fails. Ciphertext digit 100 lies in the sealed payload and digit 369 is the last of the tag;
  // 30 digits are 15 bytes, one short of a tag.
  const std::vector<Case> cases = {
      {"version 2", [](auto& e) { e.version = 2; }, bad_version, ""},
      {"cipher in other case", [](auto& e) { e.cipher = "XChaCha20Poly1305"; },
       "unsupported wallet backup cipher XChaCha20Poly1305", ""},
      {"algorithm", [](auto& e) { e.kdf.algorithm = "Argon2id"; }, "unsupported KDF algorithm: Argon2id",
       "unsupported KDF algorithm: Argon2id"},
      {"salt not hex", [](auto& e) { e.kdf.salt = "zz"; }, "invalid salt hex: Invalid character 'z' at position 0",
       "invalid salt hex: Invalid character 'z' at position 0"},
      {"salt of 7 bytes", [](auto& e) { e.kdf.salt.resize(14); }, "argon2 derivation failed: salt is too short",
       "argon2 derivation failed: salt is too short"},
      {"salt of 8 bytes", [](auto& e) { e.kdf.salt.resize(16); }, kDecryptionFailed, kDecryptionFailed},
      {"salt changed", [&](auto& e) { flip(e.kdf.salt, 5); }, kDecryptionFailed, kDecryptionFailed},
      {"memory cost", [](auto& e) { e.kdf.memory_kib = 128; }, kDecryptionFailed, kDecryptionFailed},
      {"iterations", [](auto& e) { e.kdf.iterations = 2; }, kDecryptionFailed, kDecryptionFailed},
      {"time cost 0", [](auto& e) { e.kdf.iterations = 0; }, "invalid argon2 params: time cost is too small",
       "invalid argon2 params: time cost is too small"},
      {"parallelism", [](auto& e) { e.kdf.parallelism = 1; }, kDecryptionFailed, kDecryptionFailed},
      {"nonce odd", [](auto& e) { e.nonce.pop_back(); }, "invalid nonce hex: Odd number of digits",
       "invalid nonce hex: Odd number of digits"},
      {"nonce of 23 bytes", [](auto& e) { e.nonce.resize(46); }, "invalid backup nonce length", "invalid backup nonce length"},
      {"nonce of 25 bytes", [](auto& e) { e.nonce += "00"; }, "invalid backup nonce length", "invalid backup nonce length"},
      {"nonce changed", [&](auto& e) { flip(e.nonce, 0); }, kDecryptionFailed, kDecryptionFailed},
      {"ciphertext changed", [&](auto& e) { flip(e.ciphertext, 100); }, kDecryptionFailed, kDecryptionFailed},
      {"tag changed", [&](auto& e) { flip(e.ciphertext, 369); }, kDecryptionFailed, kDecryptionFailed},
      {"ciphertext shorter than the tag", [](auto& e) { e.ciphertext.resize(30); }, kDecryptionFailed, kDecryptionFailed},
      {"ciphertext not hex", [](auto& e) { e.ciphertext[0] = 'x'; },
       "invalid ciphertext hex: Invalid character 'x' at position 0",
       "invalid ciphertext hex: Invalid character 'x' at position 0"},
      {"public key upper case", [&](auto& e) { e.public_key_hex = upper_key; }, "wallet backup pubkey mismatch",
       "wallet backup pubkey mismatch"},
      {"public key of another wallet",
       [](auto& e) { e.public_key_hex = wallet_address_from_key(generate_signing_key()); },
       "wallet backup pubkey mismatch", "wallet backup pubkey mismatch"},
  };
  for (const Case& c : cases) {
    std::filesystem::path p = tampered(c.edit);
    Result<std::string> v = verify_wallet_backup(p, "correct horse");
    EXPECT_EQ(v.ok() ? "" : v.error().message(), c.verify_error) << c.what;
    std::filesystem::path target = dir_ / "import-target.json";
    // An earlier case may have imported to this path, and import without force would refuse it.
    std::filesystem::remove(target);
    Result<std::string> i = import_wallet_backup(p, target, "correct horse", false);
    EXPECT_EQ(i.ok() ? "" : i.error().message(), c.import_error) << c.what;
    EXPECT_EQ(std::filesystem::exists(target), i.ok()) << c.what;
  }
}

TEST_F(WalletBackup, PayloadFaults) {
  const std::string address = wallet_address_from_key(key_);
  const std::string seed = hex_encode(key_.seed);
  // An empty message means the payload is accepted. Without public_key_hex the text ends at column
  // 85: 19 characters before the seed, 64 of seed, a quote and a brace. An array with the members
  // in declaration order also reads as the record, but a third element is refused at column 136,
  // where the 1 stands.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"secret_key_hex\":\"" + seed + "\",\"public_key_hex\":\"" + wallet_address_from_key(generate_signing_key()) + "\"}",
       "wallet backup pubkey mismatch"},
      {"{\"secret_key_hex\":\"" + seed.substr(0, 62) + "\",\"public_key_hex\":\"" + address + "\"}",
       "invalid secret key length in backup payload"},
      {"{\"secret_key_hex\":\"q" + seed.substr(1) + "\",\"public_key_hex\":\"" + address + "\"}",
       "invalid secret key in backup payload: Invalid character 'q' at position 0"},
      {"{\"secret_key_hex\":\"" + seed + "\"}", "missing field `public_key_hex` at line 1 column 85"},
      {"[\"" + seed + "\",\"" + address + "\"]", ""},
      {"[\"" + seed + "\",\"" + address + "\",1]", "trailing characters at line 1 column 136"},
  };
  for (const auto& [payload, message] : cases) {
    Result<std::string> r = verify_wallet_backup(with_payload(payload), "correct horse");
    EXPECT_EQ(r.ok() ? "" : r.error().message(), message) << payload;
  }
}

TEST_F(WalletBackup, ExtraMembersAreIgnored) {
  std::string text = read(backup_);
  // Position 1 is just after the opening brace. The unknown member is skipped along with its
  // nested values.
  text.insert(1, "\n  \"comment\": {\"by\": [\"hand\"]},");
  EXPECT_TRUE(verify_wallet_backup(write("extra.json", text), "correct horse").ok());
  // substr(1) drops the old brace, so version appears twice; a repeated member is an error even
  // when both values agree.
  EXPECT_FALSE(verify_wallet_backup(write("dup.json", "{\"version\": 1," + text.substr(1)), "correct horse").ok());
}

TEST_F(WalletBackup, ExportFailuresWriteNothing) {
  struct Case {
    uint32_t memory, iterations, parallelism;
    std::string message;
  };
  // The second case asks for three lanes, which need 24 KiB at 8 KiB each, so 16 is too little.
  const Case cases[] = {
      {kMemory, 0, 1, "invalid argon2 params: time cost is too small"},
      {16, 1, 3, "invalid argon2 params: memory cost is too small"},
      {kMemory, 1, 0, "invalid argon2 params: not enough threads"},
  };
  std::filesystem::path out = dir_ / "failed" / "backup.json";
  for (const Case& c : cases) {
    Result<std::string> r = export_wallet_backup(identity_, out, "pw", c.memory, c.iterations, c.parallelism);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  std::filesystem::path missing = dir_ / "none" / "identity.json";
  Result<std::string> r = export_wallet_backup(missing, out, "pw", kMemory, 1, 1);
  ASSERT_FALSE(r.ok());
  // The system's reason is a cause beneath the top message, so causes() is compared here.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_FALSE(std::filesystem::exists(missing));  // export never creates an identity
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A backup written over the identity file would leave a node that no
// longer starts; every spelling of that file is refused and nothing moves.
TEST_F(WalletBackup, ExportRefusesTheIdentityFileAsItsOutput) {
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink(identity_, dir_ / "link.json");
  std::filesystem::create_hard_link(identity_, dir_ / "hard.json");
  const std::string before = read(identity_);
  // The links have names of their own and the relative path has another prefix, so comparing path
  // text would miss them; all of them lead to one file.
  const std::filesystem::path spellings[] = {
      identity_,
      dir_ / "." / "identity.json",
      dir_ / "sub" / ".." / "identity.json",
      std::filesystem::relative(identity_),
      dir_ / "link.json",
      dir_ / "hard.json",
  };
  for (const auto& out : spellings) {
    SCOPED_TRACE(out.string());
    Result<std::string> r = export_wallet_backup(identity_, out, "pw", kMemory, kIterations, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "refusing to write the wallet backup over the identity file " + identity_.string());
    EXPECT_EQ(read(identity_), before);
    // Replacing the link with a regular file would leave the identity's text unchanged, so the
    // link needs its own check.
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.json"));
  }
  EXPECT_EQ(load_identity(identity_).value(), key_);
}

// The cost is read from the backup file, so an edited or damaged one can ask for the uint32_t
// maximum, 1 KiB short of 4 TiB. That has to come back as an error rather than end the process.
TEST_F(WalletBackup, HugeMemoryCostIsRefusedNotFatal) {
  // With that much memory the cost might be accepted, so the test wouldn't apply.
  if (physical_memory_kib() >= 4294967295u) GTEST_SKIP();
  std::filesystem::path p = tampered([](auto& e) { e.kdf.memory_kib = 4294967295u; });
  Result<std::string> r = verify_wallet_backup(p, "correct horse");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix and leaves the rest of the message open.
  EXPECT_EQ(r.error().message().rfind("argon2 derivation failed: memory cost of 4294967295 KiB", 0), 0u);
}

}  // namespace wallet_backup_test
}  // namespace kovra::node
