#include "ledger/state/ledger_state.h"

#include <gtest/gtest.h>

#include <random>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/testing/small_order_r.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/test_support.h"

namespace kovra::ledger {
namespace ledger_state_test {

using testing::pay;
using testing::resign;
using testing::seed_a;
using testing::seed_b;
using testing::wallet_of;

std::string err(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

TEST(LedgerState, FreshHead) {
  LedgerState s;
  LedgerHead h = s.head();
  EXPECT_EQ(h.height, 0u);
  EXPECT_EQ(h.tx_chain_hash, std::string(64, '0'));
  EXPECT_EQ(h.state_hash, sha256_hex(std::string(8, '\0') + std::string(64, '0')));
  EXPECT_EQ(h.state_hash, "ba9ba5d6257e4eb5443381b63723bb5af4ac82527c5ccd5138f078e7202b2cd6");
}

// Known answer from an independent computation (Python 3 with the
// cryptography package; run it to reproduce the constants):
//
//   import hashlib, struct
//   from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
//   from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
//   def esc(s):  # the canonical string escapes
//       m = {'"': '\\"', '\\': '\\\\', '\n': '\\n', '\t': '\\t', '\r': '\\r', '\b': '\\b', '\f': '\\f'}
//       return '"' + ''.join(m.get(c, '\\u%04x' % ord(c) if ord(c) < 0x20 else c) for c in s) + '"'
//   def make(seed, to, amount, rid, sid, nonce, created):
//       k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
//       pk = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
//       tx_id = 'tx-%s-%d' % (rid, nonce)
//       msg = '|'.join([tx_id, pk, to, str(amount), rid, sid, str(nonce), str(created), pk])
//       f = [('tx_id', esc(tx_id)), ('from_wallet', esc(pk)), ('to_wallet', esc(to)),
//            ('amount', str(amount)), ('request_id', esc(rid)), ('step_id', esc(sid)),
//            ('nonce', str(nonce)), ('created_at_ms', str(created)),
//            ('signer_pubkey_hex', esc(pk)), ('signature_hex', esc(k.sign(msg.encode()).hex()))]
//       return pk, '{' + ','.join('"%s":%s' % x for x in f) + '}'
//   A = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60'
//   C = '4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb'
//   a, c = make(A, 'x', 1, 'r', 's', 0, 0)[0], make(C, 'x', 1, 'r', 's', 0, 0)[0]
//   plan = [(A, 'bob', 5, 'req-1', 'step "a"\t', 1, 1700000000000),
//           (A, c, 3, 'req-2', 's', 2, 1700000000001),
//           (C, a, 1, 'req-3', 's', 7, 2**64),
//           (A, a, 2, 'req-4', 's', 3, 0)]
//   chain, bal = '0' * 64, {}
//   for seed, to, amount, rid, sid, nonce, created in plan:
//       pk, js = make(seed, to, amount, rid, sid, nonce, created)
//       chain = hashlib.sha256((chain + js).encode()).hexdigest()
//       bal[pk] = bal.get(pk, 0) - amount; bal[to] = bal.get(to, 0) + amount
//   h = hashlib.sha256(struct.pack('<Q', len(plan)) + chain.encode())
//   for w in sorted(bal, key=lambda s: s.encode()): h.update(w.encode() + struct.pack('<q', bal[w]))
//   print(chain, h.hexdigest())
TEST(LedgerState, KnownAnswerHead) {
  LedgerState s;
  std::string a = wallet_of(seed_a()), c = wallet_of(seed_b());
  auto make = [](const ed25519::Seed& seed, std::string to, int64_t amount, std::string rid,
                 std::string sid, uint64_t nonce, u128 created) {
    return ComputeCreditTx::new_signed(seed, wallet_of(seed), std::move(to), amount,
                                       std::move(rid), std::move(sid), nonce, created)
        .value();
  };
  std::vector<ComputeCreditTx> txs = {
      make(seed_a(), "bob", 5, "req-1", "step \"a\"\t", 1, 1700000000000),
      make(seed_a(), c, 3, "req-2", "s", 2, 1700000000001),
      make(seed_b(), a, 1, "req-3", "s", 7, static_cast<u128>(1) << 64),
      make(seed_a(), a, 2, "req-4", "s", 3, 0),
  };
  EXPECT_EQ(canonical_json(txs[0]),
            R"({"tx_id":"tx-req-1-1","from_wallet":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","to_wallet":"bob","amount":5,"request_id":"req-1","step_id":"step \"a\"\t","nonce":1,"created_at_ms":1700000000000,"signer_pubkey_hex":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","signature_hex":"4243d12c3ac081c7b484072a1b7824f836826141c4939eaf2edb6991a60a53ae5f7498e11f9a1d57fbe93ec5d1f2da5e9637cd8cc92ed6352a9a34947948240f"})");
  for (auto& tx : txs) ASSERT_TRUE(s.submit_tx(tx).ok());
  LedgerHead h = s.head();
  EXPECT_EQ(h.height, 4u);
  EXPECT_EQ(h.tx_chain_hash, "2a96c223e253db19432ba23c04ab5e00b2538b63e268eb779c6472054693d967");
  EXPECT_EQ(h.state_hash, "ae16017e0c79e8d2224a05657b24835471c156b5c01469d68a3517e17b8e1c9c");
  EXPECT_EQ(s.balance_of(a), -7);
  EXPECT_EQ(s.balance_of("bob"), 5);
  EXPECT_EQ(s.balance_of(c), 2);
  EXPECT_EQ(s.balance_of("nobody"), 0);
  LedgerStats st = s.stats();
  EXPECT_EQ(st.wallet_count, 3u);
  EXPECT_EQ(st.tx_count, 4u);
  EXPECT_EQ(st.unique_signers, 2u);
  EXPECT_EQ(st.seen_tx_count, 4u);
  EXPECT_EQ(st.head, h);
}

// Each row breaks one thing of an otherwise valid payment; the first
// failing check names the error.
TEST(LedgerState, ValidationOrderAndTexts) {
  const std::string a = wallet_of(seed_a());
  const std::string small_order = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string not_a_point = "0200000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    const char* what;
    std::function<void(ComputeCreditTx&)> change;
    bool resign;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](ComputeCreditTx&) {}, false, "ok"},
      {"amount 0 beats a bad signature",
       [](ComputeCreditTx& t) { t.amount = 0; t.signature_hex = "zz"; }, false,
       "amount must be positive"},
      {"negative amount", [](ComputeCreditTx& t) { t.amount = INT64_MIN; }, true,
       "amount must be positive"},
      {"pipe in step_id", [](ComputeCreditTx& t) { t.step_id = "a|b"; }, true,
       "transaction field contains '|'"},
      {"pipe in to_wallet", [](ComputeCreditTx& t) { t.to_wallet = "x|"; }, true,
       "transaction field contains '|'"},
      {"odd key hex", [](ComputeCreditTx& t) { t.signer_pubkey_hex = "abc"; }, false,
       "invalid signer pubkey hex"},
      {"non-hex key", [](ComputeCreditTx& t) { t.signer_pubkey_hex = "zz"; }, false,
       "invalid signer pubkey hex"},
      {"empty key", [](ComputeCreditTx& t) { t.signer_pubkey_hex = ""; }, false,
       "invalid signer pubkey length"},
      {"short key", [](ComputeCreditTx& t) { t.signer_pubkey_hex = "abcd"; }, false,
       "invalid signer pubkey length"},
      {"key off the curve beats a bad signature hex",
       [&](ComputeCreditTx& t) { t.signer_pubkey_hex = not_a_point; t.signature_hex = "q"; },
       false, "invalid verifying key"},
      {"key off the curve", [&](ComputeCreditTx& t) { t.signer_pubkey_hex = not_a_point; }, false,
       "invalid verifying key"},
      {"non-hex signature", [](ComputeCreditTx& t) { t.signature_hex = "xy"; }, false,
       "invalid signature hex"},
      {"empty signature", [](ComputeCreditTx& t) { t.signature_hex = ""; }, false,
       "invalid signature length"},
      {"short signature", [](ComputeCreditTx& t) { t.signature_hex.resize(126); }, false,
       "invalid signature length"},
      {"changed amount", [](ComputeCreditTx& t) { t.amount = 6; }, false,
       "signature verification failed"},
      {"small-order key beats a bad signature hex",
       [&](ComputeCreditTx& t) { t.signer_pubkey_hex = small_order; t.signature_hex = "q"; }, false,
       "invalid verifying key"},
      {"another wallet debited", [](ComputeCreditTx& t) { t.from_wallet = "bob"; }, true,
       "from_wallet is not the signer's wallet address"},
      {"uppercase key text is a different wallet text",
       [&](ComputeCreditTx& t) {
         for (char& ch : t.signer_pubkey_hex) ch = static_cast<char>(std::toupper(ch));
       },
       true, "ok"},
  };
  LedgerState s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComputeCreditTx tx = pay(seed_a(), "bob", 5, 1);
    c.change(tx);
    if (c.resign) tx = resign(seed_a(), tx);
    EXPECT_EQ(err(s.validate_tx(tx)), c.want);
  }
}

// With a small-order key, R = identity and S = 0 satisfy the plain
// equation for every message: anyone could spend that wallet. Every
// encoding of every small-order key is refused, and so is an R of small
// order from a key with a torsion part.
TEST(LedgerState, SmallOrderKeysAndRAreRefused) {
  LedgerState s;
  for (const char* key : kovra::testing::kSmallOrderEncodings) {
    SCOPED_TRACE(key);
    ComputeCreditTx tx;
    tx.signer_pubkey_hex = key;
    tx.from_wallet = tx.signer_pubkey_hex;
    tx.to_wallet = "bob";
    tx.tx_id = "t";
    tx.amount = 1;
    tx.signature_hex = "01" + std::string(126, '0');
    auto submitted = s.submit_tx(tx);
    ASSERT_FALSE(submitted.ok());
    EXPECT_EQ(submitted.error().message(), "invalid verifying key");
  }
  EXPECT_EQ(s.height(), 0u);

  kovra::testing::SmallOrderRSigner signer;
  int refused = 0;
  for (uint64_t nonce = 1; nonce <= 64; ++nonce) {
    ComputeCreditTx tx;
    tx.signer_pubkey_hex = hex_encode(signer.key);
    tx.from_wallet = tx.signer_pubkey_hex;
    tx.to_wallet = "bob";
    tx.tx_id = "t-" + std::to_string(nonce);
    tx.amount = 1;
    tx.nonce = nonce;
    const std::string message = ComputeCreditTx::signing_message(tx);
    auto small_r = signer.sign(message);
    if (!small_r) continue;
    ASSERT_EQ(ed25519::verify(signer.key, message, *small_r), ed25519::Verdict::kValid);
    tx.signature_hex = hex_encode(*small_r);
    EXPECT_EQ(err(s.validate_tx(tx)), "signature verification failed");
    ++refused;
  }
  EXPECT_GT(refused, 0);
  // S + L in place of S satisfies the equation too but is refused.
  ComputeCreditTx tx = pay(seed_a(), "bob", 1, 1);
  auto sig = *hex_decode(tx.signature_hex);
  unsigned carry = 0;
  const auto l = *hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  tx.signature_hex = hex_encode(sig);
  EXPECT_EQ(err(s.validate_tx(tx)), "signature verification failed");
}

TEST(LedgerState, NonceAndDuplicateRules) {
  LedgerState s;
  const std::string b = wallet_of(seed_b());
  ASSERT_EQ(*s.submit_tx(pay(seed_a(), b, 1, 0, "r0")), SubmitOutcome::kApplied);
  EXPECT_EQ(err(s.validate_tx(pay(seed_a(), b, 1, 0, "r1"))), "stale signer nonce");
  // An exact repeat fails on its nonce and changes nothing.
  auto again = s.submit_tx(pay(seed_a(), b, 1, 0, "r0"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "stale signer nonce");
  // A new nonce reusing a known tx_id is accepted but changes nothing.
  LedgerHead before = s.head();
  ComputeCreditTx reuse = pay(seed_a(), b, 9, 5, "r0");
  reuse.tx_id = "tx-r0-0";
  reuse = resign(seed_a(), reuse);
  ASSERT_EQ(*s.submit_tx(reuse), SubmitOutcome::kAlreadyKnown);
  EXPECT_EQ(s.head(), before);
  EXPECT_EQ(s.last_nonce_by_signer().at(wallet_of(seed_a())), 0u);
  // Another signer starts fresh, and nonces may skip.
  EXPECT_TRUE(s.submit_tx(pay(seed_b(), "x", 1, 0)).ok());
  EXPECT_TRUE(s.submit_tx(pay(seed_a(), b, 1, 100, "r2")).ok());
  EXPECT_EQ(err(s.validate_tx(pay(seed_a(), b, 1, 99, "r3"))), "stale signer nonce");
}

TEST(LedgerState, BalancesWrapAndSelfPayments) {
  LedgerState s;
  const std::string a = wallet_of(seed_a());
  ASSERT_TRUE(s.submit_tx(pay(seed_a(), a, 3, 1)).ok());
  EXPECT_EQ(s.balance_of(a), 0);
  EXPECT_EQ(s.stats().wallet_count, 1u);
  ASSERT_TRUE(s.submit_tx(pay(seed_a(), "sink", INT64_MAX, 2)).ok());
  ASSERT_TRUE(s.submit_tx(pay(seed_a(), "sink", 1, 3)).ok());
  EXPECT_EQ(s.balance_of("sink"), INT64_MIN);
  EXPECT_EQ(s.balance_of(a), INT64_MIN);  // -(2^63 - 1) - 1
  ASSERT_TRUE(s.submit_tx(pay(seed_a(), "sink", 1, 4)).ok());
  EXPECT_EQ(s.balance_of("sink"), INT64_MIN + 1);
  EXPECT_EQ(s.balance_of(a), INT64_MAX);  // INT64_MIN - 1 wraps
}

TEST(LedgerState, RangePages) {
  LedgerState s;
  for (uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(s.submit_tx(pay(seed_a(), "b", 1, n)).ok());
  struct Case {
    uint64_t from, max, end;
    bool more;
    size_t count;
    uint64_t first_nonce;
  };
  const Case cases[] = {
      {1, 2, 2, true, 2, 1},  {0, 2, 2, true, 2, 1},   {4, 2, 5, false, 2, 4},
      {5, 10, 5, false, 1, 5}, {6, 10, 5, false, 0, 0}, {9, 1, 8, false, 0, 0},
      {2, 0, 1, false, 0, 0},  {0, 0, 0, false, 0, 0},  {1, UINT64_MAX, 5, false, 5, 1},
      {3, 3, 5, false, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.max));
    LedgerRange r = s.range(c.from, c.max);
    EXPECT_EQ(r.from_height, c.from);
    EXPECT_EQ(r.end_height, c.end);
    EXPECT_EQ(r.has_more, c.more);
    ASSERT_EQ(r.txs.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(r.txs[0].nonce, c.first_nonce);
    }
  }
}

TEST(LedgerState, LookupAndNextNonce) {
  LedgerState s;
  const std::string a = wallet_of(seed_a());
  EXPECT_EQ(s.next_credit_nonce(a), 1u);
  ASSERT_TRUE(s.submit_tx(pay(seed_a(), "b", 1, 40)).ok());
  ASSERT_TRUE(s.submit_tx(pay(seed_b(), "b", 1, 1)).ok());
  // A restart that only knows the height would reuse nonce 3.
  EXPECT_EQ(s.next_credit_nonce(a), 41u);
  EXPECT_EQ(s.next_credit_nonce(wallet_of(seed_b())), 3u);
  EXPECT_EQ(s.find_tx("tx-req-40")->nonce, 40u);
  EXPECT_FALSE(s.find_tx("tx-REQ-40").has_value());
}

// Different batchings of the same stream (with rejects and duplicates mixed
// in) must give the same head.
TEST(LedgerState, SameTransactionsSameHeadWhateverTheBatching) {
  std::mt19937_64 rng(7);
  std::vector<ComputeCreditTx> stream;
  uint64_t na = 0, nb = 0;
  for (int i = 0; i < 120; ++i) {
    bool from_a = rng() % 2;
    uint64_t& n = from_a ? na : nb;
    n += 1 + rng() % 3;
    stream.push_back(pay(from_a ? seed_a() : seed_b(), "w" + std::to_string(rng() % 17),
                         1 + static_cast<int64_t>(rng() % 50), n, "r" + std::to_string(i)));
    if (rng() % 5 == 0) stream.push_back(stream[rng() % stream.size()]);  // a replay
  }
  LedgerState one;
  for (const auto& tx : stream) (void)one.submit_tx(tx);
  for (int trial = 0; trial < 3; ++trial) {
    LedgerState other;
    size_t i = 0;
    while (i < stream.size()) {
      size_t batch = 1 + rng() % 40;
      LedgerState copy = other;  // a page applied to a copy, then swapped in
      for (size_t k = 0; k < batch && i < stream.size(); ++k, ++i) (void)copy.submit_tx(stream[i]);
      other = std::move(copy);
    }
    EXPECT_EQ(other.head(), one.head());
  }
  // A state rebuilt from a snapshot reports the same head.
  EXPECT_EQ(LedgerState(one.snapshot()).head(), one.head());
}

}  // namespace ledger_state_test
}  // namespace kovra::ledger
