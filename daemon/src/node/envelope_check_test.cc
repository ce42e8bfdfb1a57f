/*
 * Signs a fixed payload with a fixed key, then edits the envelope and checks which error comes
 * back. Signing and checking are tested together, so the cases pin both the message format and the
 * order in which failures are reported. Small-order keys and R values get their own test, which
 * first shows that the plain signature equation accepts the forgeries. The remaining tests pin the
 * joined message and the error texts.
 */
#include "node/envelope_check.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/hex.h"
#include "core/testing/small_order_r.h"

namespace kovra::node {
namespace envelope_check_test {

std::string upper(std::string s) {
  // The inner cast matters because toupper is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

NodeSigningKey test_key() {
  std::array<uint8_t, 32> seed{};
  // Gives the bytes 1, 8, 15 and so on up to 218, which all fit without wrapping, and the same key
  // on every run.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return signing_key_from_secret(seed);
}

// An envelope whose strings are owned here, so cases can edit them.
struct Envelope {
  std::string signer, hash, signature;
  uint64_t nonce = 7;
  u128 timestamp_ms = 1700000000000;
  // The result holds views into this object's strings, so the envelope must outlive it, and it
  // should be taken after the last edit.
  EnvelopeFields fields() const { return {signer, nonce, timestamp_ms, hash, signature}; }
};

constexpr std::string_view kPayload = R"({"request_id":"r1","min_tokens":4})";

// Signs with the default nonce and timestamp of the struct, so editing either one later breaks the
// signature.
Envelope signed_envelope() {
  Envelope e;
  EnvelopeSignature s = sign_canonical(test_key(), e.nonce, e.timestamp_ms, kPayload);
  e.signer = s.signer_pubkey_hex;
  e.hash = s.payload_hash_hex;
  e.signature = s.signature_hex;
  return e;
}

TEST(SigningMessage, JoinsTheTextsAndDecimalNumbers) {
  EXPECT_EQ(signing_message("ab01", 7, 123, "cd02"), "ab01|7|123|cd02");
  // 2^100 + 5 does not fit in 64 bits, so a timestamp narrowed on its way into the text would show
  // up here.
  u128 big = (static_cast<u128>(1) << 100) + 5;
  EXPECT_EQ(signing_message("A", UINT64_MAX, big, "B"), "A|18446744073709551615|1267650600228229401496703205381|B");
}

TEST(EnvelopeCheck, SignedEnvelopeVerifies) {
  Envelope e = signed_envelope();
  EXPECT_EQ(e.signer, wallet_address_from_key(test_key()));
  EXPECT_EQ(e.hash, payload_hash_hex_of(kPayload));
  EXPECT_EQ(e.signature.size(), 128u);
  EXPECT_EQ(check_envelope(e.fields(), kPayload), std::nullopt);
}

TEST(EnvelopeCheck, FailuresComeInTheirOrder) {
  using E = SignedEnvelopeError;
  struct Case {
    const char* what;
    std::function<void(Envelope&)> edit;
    std::optional<E> expected;
  };
  // Rows with two faults prove the order: a short signer wins over a wrong hash, and a wrong hash
  // wins over a malformed signature. Sizes count hex digits, so 62 digits are 31 bytes, 126 are
  // 63, and two more than 128 make 65. Upper case is harmless in the signature, which is decoded,
  // but not in the hash, which is compared as text.
  const std::vector<Case> cases = {
      {"63-character signer, wrong hash too", [](Envelope& e) { e.signer.pop_back(); e.hash = "00"; }, E::kInvalidSignerPublicKey},
      {"signer not hex", [](Envelope& e) { e.signer[0] = 'g'; }, E::kInvalidSignerPublicKey},
      {"signer of 31 bytes", [](Envelope& e) { e.signer.resize(62); }, E::kInvalidSignerPublicKey},
      {"signer off the curve", [](Envelope& e) { e.signer = "02" + std::string(62, '0'); }, E::kInvalidSignerPublicKey},
      {"hash wrong, signature malformed", [](Envelope& e) { e.hash[0] ^= 1; e.signature = "zz"; }, E::kPayloadHashMismatch},
      {"hash in upper case", [](Envelope& e) { e.hash = upper(e.hash); }, E::kPayloadHashMismatch},
      {"signature of 63 bytes", [](Envelope& e) { e.signature.resize(126); }, E::kSignatureVerificationFailed},
      {"signature of 65 bytes", [](Envelope& e) { e.signature += "00"; }, E::kSignatureVerificationFailed},
      {"signature odd length", [](Envelope& e) { e.signature.pop_back(); }, E::kSignatureVerificationFailed},
      {"signature bit flipped", [](Envelope& e) { e.signature[10] = e.signature[10] == '0' ? '1' : '0'; }, E::kSignatureVerificationFailed},
      {"nonce changed", [](Envelope& e) { e.nonce++; }, E::kSignatureVerificationFailed},
      {"timestamp changed", [](Envelope& e) { e.timestamp_ms++; }, E::kSignatureVerificationFailed},
      {"signature in upper case", [](Envelope& e) { e.signature = upper(e.signature); }, std::nullopt},
      // The signer text is part of the message: upper case decodes to the
      // same key but was not what was signed.
      {"signer in upper case", [](Envelope& e) { e.signer = upper(e.signer); }, E::kSignatureVerificationFailed},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh valid envelope, so its edit is the sole cause of the result.
    Envelope e = signed_envelope();
    c.edit(e);
    EXPECT_EQ(check_envelope(e.fields(), kPayload), c.expected) << c.what;
  }
  Envelope e = signed_envelope();
  // Here the envelope is intact and the payload differs, which the hash comparison reports before
  // the signature is judged.
  EXPECT_EQ(check_envelope(e.fields(), R"({"request_id":"r2","min_tokens":4})"), E::kPayloadHashMismatch);
}

TEST(EnvelopeCheck, UpperCaseSignerVerifiesWhenThatTextWasSigned) {
  NodeSigningKey key = test_key();
  Envelope e;
  // The signer text goes into the message as it stands, so signing over the upper-case form makes
  // that form valid. This completes the failing upper-case row of the previous test.
  e.signer = upper(wallet_address_from_key(key));
  e.hash = payload_hash_hex_of(kPayload);
  e.signature = hex_encode(ed25519::sign(key.seed, signing_message(e.signer, e.nonce, e.timestamp_ms, e.hash)));
  EXPECT_EQ(check_envelope(e.fields(), kPayload), std::nullopt);
}

// A small-order key with R = identity and S = 0 satisfies the plain
// equation for every message, so no such key may sign; nor may an R of
// small order, which the key's owner could use to deny a signature later.
TEST(EnvelopeCheck, SmallOrderKeysAndRAreRefused) {
  const std::string hash = payload_hash_hex_of(kPayload);
  // The first 64 digits are R, a 01 byte followed by zeros, which encodes the identity; the other
  // 64 are S = 0.
  const std::string forged_sig = "01" + std::string(126, '0');
  for (const char* key : kovra::testing::kSmallOrderEncodings) {
    SCOPED_TRACE(key);
    Envelope e;
    e.signer = key;
    e.hash = hash;
    e.signature = forged_sig;
    EXPECT_EQ(check_envelope(e.fields(), kPayload), SignedEnvelopeError::kInvalidSignerPublicKey);
  }
  // The identity key's forgery verifies by the plain equation: the refusal
  // above is what stops it.
  auto identity = *hex_decode(kovra::testing::kSmallOrderEncodings[0]);
  auto sig = *hex_decode(forged_sig);
  ed25519::PublicKey identity_key;
  ed25519::Signature forged;
  std::copy(identity.begin(), identity.end(), identity_key.begin());
  std::copy(sig.begin(), sig.end(), forged.begin());
  EXPECT_EQ(ed25519::verify(identity_key, "anything at all", forged), ed25519::Verdict::kValid);

  kovra::testing::SmallOrderRSigner signer;
  int refused = 0;
  // The helper does not yield a signature for every message, and changing the nonce changes the
  // message. Up to 64 attempts are made, and those without a result are skipped.
  for (uint64_t nonce = 1; nonce <= 64; ++nonce) {
    Envelope e;
    e.signer = hex_encode(signer.key);
    e.hash = hash;
    e.nonce = nonce;
    std::string message = signing_message(e.signer, e.nonce, e.timestamp_ms, e.hash);
    auto small_r = signer.sign(message);
    if (!small_r) continue;
    // The plain equation must accept the signature first; otherwise the refusal below could come
    // from a broken signature and would say nothing about R.
    ASSERT_EQ(ed25519::verify(signer.key, message, *small_r), ed25519::Verdict::kValid);
    e.signature = hex_encode(*small_r);
    EXPECT_EQ(check_envelope(e.fields(), kPayload), SignedEnvelopeError::kSignatureVerificationFailed);
    ++refused;
  }
  // Fails the test if the helper never produced a signature, since the loop would then have
  // checked nothing.
  EXPECT_GT(refused, 0);
}

TEST(SignedEnvelopeError, Texts) {
  using E = SignedEnvelopeError;
  const std::pair<E, std::string_view> cases[] = {
      {E::kInvalidSignerPublicKey, "invalid signer public key"},
      {E::kSignatureVerificationFailed, "signature verification failed"},
      {E::kPayloadHashMismatch, "payload hash mismatch"},
      {E::kReplayedNonce, "replayed nonce"},
      {E::kExpiredTimestamp, "expired timestamp"},
      {E::kUnknownSignerKey, "unknown signer key"},
      {E::kPowChallengeNotCompleted, "PoW challenge not completed"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(signed_envelope_error_text(e), text);
}

}  // namespace envelope_check_test
}  // namespace kovra::node
