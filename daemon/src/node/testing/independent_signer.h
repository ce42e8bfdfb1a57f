#pragma once

// Signatures made the way a remote party makes them, straight from
// libsodium and the wire rules, sharing no code with the node's own
// signing, so a test that uses them catches a node that signs and checks
// alike but wrongly. The key is RFC 8032's first test key.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::testing {

inline std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

inline std::string sha256_hex_of(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return to_hex(digest, sizeof digest);
}

// A JSON string literal for texts without quotes, backslashes or control
// bytes (all the tests need).
inline std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

class IndependentSigner {
 public:
  // RFC 8032, section 7.1, TEST 1.
  static constexpr std::string_view kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  static constexpr std::string_view kRfcPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // Its signature of the empty message.
  static constexpr std::string_view kRfcEmptySignatureHex =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b";

  static IndependentSigner rfc8032_test1() { return IndependentSigner(seed_from_hex(kRfcSeedHex)); }
  // A second key with a seed of 32 times `byte`.
  static IndependentSigner from_byte(unsigned char byte) {
    std::array<unsigned char, 32> seed;
    seed.fill(byte);
    return IndependentSigner(seed);
  }
  // A key of its own, for clients that make a new one per request.
  static IndependentSigner random() {
    std::array<unsigned char, 32> seed;
    if (sodium_init() < 0) std::abort();
    randombytes_buf(seed.data(), seed.size());
    return IndependentSigner(seed);
  }

  std::string public_hex() const { return to_hex(pk_.data(), pk_.size()); }

  std::string sign_hex(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    return to_hex(sig, sizeof sig);
  }

  // {"envelope": {...}} around `payload_json`, which must be the payload's
  // canonical compact JSON (members in declaration order, absent optionals
  // as null): its SHA-256 and the signature of
  // "signer|nonce|timestamp|payload hash".
  // `signer_text` replaces the key's own hex as the signer (still signed
  // over), for tests of how the text is compared.
  std::string signed_request(std::string_view payload_json, uint64_t nonce, uint64_t timestamp_ms,
                             std::optional<std::string> signer_text = std::nullopt) const {
    const std::string hash = sha256_hex_of(payload_json);
    const std::string signer = signer_text ? *signer_text : public_hex();
    const std::string sig =
        sign_hex(signer + "|" + std::to_string(nonce) + "|" + std::to_string(timestamp_ms) + "|" + hash);
    return R"({"envelope":{"signer_pubkey_hex":")" + signer + R"(","nonce":)" + std::to_string(nonce) +
           R"(,"timestamp_ms":)" + std::to_string(timestamp_ms) + R"(,"payload":)" + std::string(payload_json) +
           R"(,"payload_hash_hex":")" + hash + R"(","signature_hex":")" + sig + R"("}})";
  }

  // A credit transaction as "kovra-ledger-tx" carries it: the ten members
  // in declaration order, the signature over the nine others joined by "|".
  // The payer is this key's wallet; the id is "tx-<request_id>-<nonce>".
  std::string credit_tx_json(std::string_view to_wallet, int64_t amount, std::string_view request_id,
                             std::string_view step_id, uint64_t nonce, std::string_view created_at_ms) const {
    const std::string wallet = public_hex();
    const std::string tx_id = "tx-" + std::string(request_id) + "-" + std::to_string(nonce);
    const std::string message = tx_id + "|" + wallet + "|" + std::string(to_wallet) + "|" + std::to_string(amount) +
                                "|" + std::string(request_id) + "|" + std::string(step_id) + "|" +
                                std::to_string(nonce) + "|" + std::string(created_at_ms) + "|" + wallet;
    return "{\"tx_id\":" + json_text(tx_id) + ",\"from_wallet\":" + json_text(wallet) + ",\"to_wallet\":" +
           json_text(to_wallet) + ",\"amount\":" + std::to_string(amount) + ",\"request_id\":" + json_text(request_id) +
           ",\"step_id\":" + json_text(step_id) + ",\"nonce\":" + std::to_string(nonce) +
           ",\"created_at_ms\":" + std::string(created_at_ms) + ",\"signer_pubkey_hex\":" + json_text(wallet) +
           ",\"signature_hex\":" + json_text(sign_hex(message)) + "}";
  }

 private:
  explicit IndependentSigner(const std::array<unsigned char, 32>& seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed.data());
  }

  static std::array<unsigned char, 32> seed_from_hex(std::string_view hex) {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
      seed[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return seed;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace kovra::testing
