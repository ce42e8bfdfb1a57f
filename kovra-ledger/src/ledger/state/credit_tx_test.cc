/*
 * Tests how a transaction is signed and how its JSON form is written and read. Most cases start
 * from sample(), which holds extreme values and is never signed, and compare whole strings,
 * because hashes and signatures depend on every byte. Cases that need a real signature build one
 * with new_signed or the pay helper. The reader tests then alter canonical text piece by piece and
 * check what is still accepted.
 */
#include "ledger/state/credit_tx.h"

#include <gtest/gtest.h>

#include "ledger/state/credit_tx_json.h"
#include "ledger/state/ledger_state.h"
#include "ledger/state/test_support.h"

namespace kovra::ledger {
namespace credit_tx_test {

using testing::pay;
using testing::seed_a;
using testing::wallet_of;

constexpr u128 kU128Max = ~static_cast<u128>(0);

// A record for the codec, not a payment that validate_tx would accept: the amount is negative and
// the key and signature are not hex. The numbers sit at or near limits where a narrower type would
// lose digits.
ComputeCreditTx sample() {
  ComputeCreditTx tx;
  // Mixes characters that JSON must escape (quote, backslash, tab, 0x01) with ones written as they
  // are (0x7f, slash, é). The slash also ends the \x7f escape, which would swallow a hex digit
  // placed there.
  tx.tx_id = "t\"\\\t\x01\x7f/é";
  tx.from_wallet = "f";
  tx.to_wallet = "g";
  tx.amount = -5;
  tx.request_id = "r";
  tx.step_id = "s";
  tx.nonce = UINT64_MAX;
  tx.created_at_ms = kU128Max;
  tx.signer_pubkey_hex = "k";
  tx.signature_hex = "sig";
  return tx;
}

TEST(ComputeCreditTx, SigningMessage) {
  ComputeCreditTx tx = sample();
  tx.tx_id = "id";
  EXPECT_EQ(ComputeCreditTx::signing_message(tx),
            "id|f|g|-5|r|s|18446744073709551615|340282366920938463463374607431768211455|k");
}

TEST(ComputeCreditTx, NewSignedVerifiesAndRefusesPipes) {
  // The payer is the seed's own address, since validate_tx refuses any other from_wallet.
  auto tx = ComputeCreditTx::new_signed(seed_a(), wallet_of(seed_a()), "bob", 3, "req-9", "st", 4, 77);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->tx_id, "tx-req-9-4");
  EXPECT_EQ(tx->signer_pubkey_hex, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A 64-byte signature gives two hex digits per byte.
  EXPECT_EQ(tx->signature_hex.size(), 128u);
  // A fresh ledger has no nonce recorded for the signer, so starting at 4 is accepted.
  EXPECT_TRUE(LedgerState().validate_tx(*tx).ok());
  // "a|b" + "c" and "a" + "b|c" would share one signing message.
  for (auto [rid, sid] : {std::pair{"a|b", "c"}, std::pair{"a", "b|c"}}) {
    auto bad = ComputeCreditTx::new_signed(seed_a(), wallet_of(seed_a()), "bob", 1, rid, sid, 1, 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "transaction field contains '|'");
  }
}

TEST(CreditTxJson, CanonicalBytesAndRoundTrip) {
  ComputeCreditTx tx = sample();
  std::string want =
      "{\"tx_id\":\"t\\\"\\\\\\t\\u0001\x7f/é\",\"from_wallet\":\"f\",\"to_wallet\":\"g\","
      "\"amount\":-5,\"request_id\":\"r\",\"step_id\":\"s\",\"nonce\":18446744073709551615,"
      "\"created_at_ms\":340282366920938463463374607431768211455,\"signer_pubkey_hex\":\"k\","
      "\"signature_hex\":\"sig\"}";
  EXPECT_EQ(canonical_json(tx), want);
  EXPECT_EQ(to_gossip_json(tx), want);
  // The leading x shows that the append keeps what the buffer already holds.
  std::string appended = "x";
  append_canonical_json(appended, tx);
  EXPECT_EQ(appended, "x" + want);
  auto back = visit_json_str(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tx);
}

TEST(CreditTxJson, ValuesSortMembersAndRefuseHugeTimes) {
  ComputeCreditTx tx = pay(seed_a(), "bob", 2, 1);
  auto v = to_json_value(tx);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_compact(),
            "{\"amount\":2,\"created_at_ms\":1700000000000,\"from_wallet\":\"" + tx.from_wallet +
                "\",\"nonce\":1,\"request_id\":\"req\",\"signature_hex\":\"" + tx.signature_hex +
                "\",\"signer_pubkey_hex\":\"" + tx.signer_pubkey_hex +
                "\",\"step_id\":\"step\",\"to_wallet\":\"bob\",\"tx_id\":\"tx-req-1\"}");
  // The signature no longer matches after this edit, which is harmless here because conversion to
  // a value does not verify it.
  tx.amount = -3;
  EXPECT_EQ(to_json_value(tx)->find("amount")->as_i64(), -3);
  tx.created_at_ms = UINT64_MAX;
  EXPECT_TRUE(to_json_value(tx).ok());
  // The cast must come before the addition: in 64 bits UINT64_MAX + 1 wraps to 0, and the
  // conversion would succeed.
  tx.created_at_ms = static_cast<u128>(UINT64_MAX) + 1;
  auto big = to_json_value(tx);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "number out of range");
}

// Reader rules on WAL-line texts: what reads and the texts of what does not.
TEST(CreditTxJson, ReaderRules) {
  const std::string full = canonical_json(sample());
  std::string reversed =
      " {\"signature_hex\":\"sig\" , \"signer_pubkey_hex\":\"k\",\n\"created_at_ms\":"
      "340282366920938463463374607431768211455,\"nonce\":18446744073709551615,\"step_id\":\"s\","
      "\"extra\":{\"deep\":[1,{\"x\":null}]},\"request_id\":\"r\",\"amount\":-5,\"to_wallet\":\"g\","
      "\"from_wallet\":\"f\",\"tx_id\":\"t\\\"\\\\\\t\\u0001\x7f\\/\\u00e9\"}  \r\n";
  auto r = visit_json_str(reversed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, sample());

  // Array elements are matched by position, so the eighth, 3, becomes created_at_ms.
  auto array = visit_json_str(
      R"(["i","f","g",1,"r","s",2,3,"k","sig"])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->created_at_ms, 3u);

  auto starts_with = [](const Result<ComputeCreditTx>& res, std::string_view prefix) {
    return !res.ok() && res.error().message().starts_with(prefix);
  };
  std::string dup = full;
  // Position 1 is just after the opening brace, so the member already in the text becomes the
  // duplicate.
  dup.insert(1, "\"tx_id\":\"x\",");
  EXPECT_TRUE(starts_with(visit_json_str(dup), "duplicate field `tx_id`"));
  // Both from_wallet and nonce are absent; the error names the one declared first.
  EXPECT_TRUE(starts_with(
      visit_json_str(R"({"tx_id":"i","to_wallet":"g","amount":1,"request_id":"r","step_id":"s","created_at_ms":3,"signer_pubkey_hex":"k","signature_hex":"s"})"),
      "missing field `from_wallet`"));
  EXPECT_TRUE(starts_with(visit_json_str(R"(["i","f","g",1,"r","s",2,3,"k"])"),
                          "invalid length 9, expected struct ComputeCreditTx with 10 elements"));
  // Eleven elements are refused as well, so extra array elements are not skipped the way unknown
  // object members are.
  EXPECT_FALSE(visit_json_str(R"(["i","f","g",1,"r","s",2,3,"k","s","x"])").ok());
  EXPECT_TRUE(starts_with(visit_json_str("5"), "invalid type: integer `5`, expected struct ComputeCreditTx"));
  EXPECT_FALSE(visit_json_str(full + full).ok());
  EXPECT_FALSE(visit_json_str(full + " x").ok());
  // Every failure carries its position.
  auto positioned = visit_json_str("{\"tx_id\":1}");
  ASSERT_FALSE(positioned.ok());
  EXPECT_NE(positioned.error().message().find(" at line 1 column "), std::string::npos);

  // Swaps the raw value of one member in the canonical text, so that a test can insert something
  // the writer would not produce. It relies on a comma after the value and none inside it, so it
  // does not suit signature_hex, the last member.
  auto with = [&](std::string_view key, std::string_view value) {
    ComputeCreditTx t = sample();
    std::string text = canonical_json(t);
    size_t k = text.find("\"" + std::string(key) + "\":");
    // Skips the two quotes and the colon: for amount, 6 + 3 = 9 characters.
    size_t v = k + key.size() + 3;
    size_t end = text.find(',', v);
    return text.substr(0, v) + std::string(value) + text.substr(end);
  };
  // A negative, a string, a fraction, a leading zero and 2^128, which is one above the largest
  // u128.
  for (std::string_view bad : {"-1", "\"5\"", "1.5", "01", "340282366920938463463374607431768211456"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(visit_json_str(with("created_at_ms", bad)).ok());
  }
  EXPECT_FALSE(visit_json_str(with("nonce", "-1")).ok());
  // 2^63 is one above the largest int64, while -2^63 on the next line is the smallest and still
  // reads.
  EXPECT_FALSE(visit_json_str(with("amount", "9223372036854775808")).ok());
  EXPECT_TRUE(visit_json_str(with("amount", "-9223372036854775808")).ok());
  // The byte 0xff cannot occur anywhere in UTF-8.
  EXPECT_FALSE(visit_json_slice(with("from_wallet", "\"\xff\"")).ok());
}

TEST(CreditTxJson, FieldIds) {
  EXPECT_EQ(field_id("tx_id"), 0u);
  EXPECT_EQ(field_id("signature_hex"), 9u);
  EXPECT_EQ(field_id_gossip("created_at_ms"), 7u);
  EXPECT_FALSE(field_id("Tx_id").has_value());
}

}  // namespace credit_tx_test
}  // namespace kovra::ledger
