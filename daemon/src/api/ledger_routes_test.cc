// The ledger, credit and wallet routes over loopback, against a ledger
// filled with transactions the test signed itself.
#include <gtest/gtest.h>

#include <string>

#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "api/ledger_routes.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/ledger_json.h"
#include "node/testing/independent_signer.h"

namespace kovra::api {
namespace ledger_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;
using kovra::testing::IndependentSigner;

// Gives each test a ledger to fill through pay and read back over HTTP through get. One key signs
// every payment, so balances and signer counts can be worked out by hand.
class LedgerRoutesTest : public testing::ControlRouterTest {
 protected:
  LedgerRoutesTest()
      : ControlRouterTest(testing::per_test_file("ledger_reputation")) {
    // Members are initialised before the constructor body runs, so payer_ is ready here although
    // it is declared last.
    state_.wallet_address = state_.node_pubkey = payer_.public_hex();
  }

  // Applies one transaction the test signed; created_at_ms as decimal text.
  void pay(const std::string& to, int64_t amount, uint64_t nonce, const std::string& created_at_ms = "1700000000000") {
    // The signed JSON goes through the ledger's own reader. The fixed "r" and the nonce reappear
    // in the ids looked up below, as in tx-r-1 for nonce 1.
    auto tx = ledger::visit_json_str(payer_.credit_tx_json(to, amount, "r", "s", nonce, created_at_ms));
    // A fatal assertion leaves only pay, so the calling test goes on after it.
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    // try_lock does not wait, so pay must not be called while the test itself holds the ledger
    // lock.
    auto ledger = state_.ledger->try_lock().value();
    auto applied = ledger->submit_tx(std::move(tx).value());
    ASSERT_TRUE(applied.ok()) << applied.error().message();
  }

  // Expects status 200, which an unknown transaction also gets; refused queries have to use fetch
  // directly.
  std::string get(const std::string& target) {
    auto res = fetch(port(), verb::get, target);
    EXPECT_EQ(res.result(), status::ok) << target << " " << res.body();
    return res.body();
  }

  const IndependentSigner payer_ = IndependentSigner::rfc8032_test1();
};

TEST_F(LedgerRoutesTest, EmptyLedgerAndTheWallet) {
  // Before the first transaction the chain hash reads as 64 zero digits.
  const std::string zeros(64, '0');
  const json::JsonValue head = testing::parse_json(get("/ledger/head"));
  EXPECT_EQ(head.find("head")->find("height")->as_u64(), 0u);
  EXPECT_EQ(head.find("head")->find("tx_chain_hash")->as_string(), zeros);
  EXPECT_EQ(get("/ledger/export"), R"({"export":{"end_height":0,"from_height":1,"has_more":false,"txs":[]},"ok":true})");
  EXPECT_EQ(get("/wallet/address"), R"({"ok":true,"wallet":")" + payer_.public_hex() + R"("})");
  // "/credits/tx" without an id is a balance, of the wallet "tx".
  EXPECT_EQ(get("/credits/tx"), R"({"balance":0,"ok":true,"wallet":"tx"})");
  EXPECT_EQ(get("/credits/tx/nope"), R"({"detail":"transaction not found","ok":false})");
  // The path is percent-decoded before the lookup, and the decoded text is what the reply echoes.
  EXPECT_EQ(get("/credits/a%20b"), R"({"balance":0,"ok":true,"wallet":"a b"})");
}

// Pages are capped at 4096 and default to 512; a limit of 0 gives one, a
// start past the end an empty page one below the start.
TEST_F(LedgerRoutesTest, ExportPaging) {
  // 4100 is just above the cap of 4096, so a capped page still leaves more to read. Nonces run
  // from 1 in step with the heights, which lets a nonce identify a page's first transaction.
  for (uint64_t n = 1; n <= 4100; ++n) pay("bob", 1, n);
  struct Case {
    std::string query;
    uint64_t from, end, count;
    bool more;
  };
  // Both ends of a page are inclusive: 4000 to 4100 is 101 transactions. A start of 0 with a limit
  // of 2 ends at 2, not 1, since it still yields two transactions. The start at 2^64 - 1 would
  // expose an end computed by an addition that wraps.
  const Case cases[] = {
      {"", 1, 512, 512, true},
      {"?limit=0", 1, 1, 1, true},
      {"?limit=100000", 1, 4096, 4096, true},
      {"?from_height=4000&limit=100000", 4000, 4100, 101, false},
      {"?from_height=0&limit=2", 0, 2, 2, true},
      {"?from_height=4101", 4101, 4100, 0, false},
      {"?from_height=18446744073709551615", 18446744073709551615ull, 18446744073709551614ull, 0, false},
      {"?limit=3&unknown=x", 1, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json::JsonValue page = testing::parse_json(get("/ledger/export" + c.query));
    ASSERT_TRUE(page.find("ok")->as_bool());
    const json::JsonValue& e = *page.find("export");
    EXPECT_EQ(e.find("from_height")->as_u64(), c.from);
    EXPECT_EQ(e.find("end_height")->as_u64(), c.end);
    EXPECT_EQ(e.find("has_more")->as_bool(), c.more);
    ASSERT_EQ(e.find("txs")->as_array().size(), c.count);
    if (c.count > 0) {
      // A start of 0 is echoed as 0, but the first transaction on the page is the one at height 1.
      const uint64_t first = c.from == 0 ? 1 : c.from;
      EXPECT_EQ(e.find("txs")->as_array().front().find("nonce")->as_u64(), first);
    }
  }
  // A negative number, a non-number and a repeated key are each refused, not replaced by the
  // default.
  for (const char* bad : {"?limit=-1", "?from_height=x", "?limit=1&limit=2"}) {
    EXPECT_EQ(fetch(port(), verb::get, std::string("/ledger/export") + bad).result(), status::bad_request) << bad;
  }
  const json::JsonValue stats = testing::parse_json(get("/ledger/stats"));
  EXPECT_EQ(stats.find("stats")->find("tx_count")->as_u64(), 4100u);
  EXPECT_EQ(stats.find("stats")->find("head")->find("height")->as_u64(), 4100u);
  EXPECT_EQ(get("/credits/bob"), R"({"balance":4100,"ok":true,"wallet":"bob"})");
  // The payer received nothing, so 4100 payments of 1 leave it at -4100, the mirror of bob's
  // balance.
  EXPECT_EQ(get("/credits/" + payer_.public_hex()),
            R"({"balance":-4100,"ok":true,"wallet":")" + payer_.public_hex() + R"("})");
}

// Replies list every key in byte order, at every level, and a
// created_at_ms too large for 64 bits keeps its digits without failing the
// page or the lookup.
TEST_F(LedgerRoutesTest, TransactionsShowEveryDigitInSortedOrder) {
  pay("carol", 5, 1, "1700000000000");
  // This timestamp is 2^128 - 1, the largest unsigned 128-bit value.
  pay("carol", 7, 2, "340282366920938463463374607431768211455");
  std::string tx1;
  {
    // The scope releases the lock before the first request; a handler would otherwise wait for it
    // while this thread waits for the reply.
    auto ledger = state_.ledger->try_lock().value();
    // Only the first transaction can be compared this way, because its timestamp fits in 64 bits.
    auto value = ledger::to_json_value(*ledger->find_tx("tx-r-1"));
    ASSERT_TRUE(value.ok());
    tx1 = value.value().to_compact();
    // What the routes write by hand is what the dynamic value writes.
    std::string by_hand;
    json::JsonWriter w(by_hand, false);
    ledger::write_sorted_json(w, *ledger->find_tx("tx-r-1"));
    EXPECT_EQ(by_hand, tx1);
  }
  // rfind from position 0 can match only at the start, so a result of 0 means the text has this
  // prefix.
  EXPECT_EQ(tx1.rfind(R"({"amount":5,"created_at_ms":1700000000000,"from_wallet":")", 0), 0u) << tx1;
  EXPECT_EQ(get("/credits/tx/tx-r-1"), R"({"ok":true,"tx":)" + tx1 + "}");
  const std::string big = get("/credits/tx/tx-r-2");
  // The colon before and the comma after the digits show that the number is neither quoted nor cut
  // short.
  EXPECT_NE(big.find(R"("created_at_ms":340282366920938463463374607431768211455,)"), std::string::npos) << big;
  const std::string page = get("/ledger/export");
  EXPECT_EQ(page.rfind(R"({"export":{"end_height":2,"from_height":1,"has_more":false,"txs":[)" + tx1 + ",", 0), 0u)
      << page;
  EXPECT_NE(page.find(R"("created_at_ms":340282366920938463463374607431768211455,)"), std::string::npos);
  const json::JsonValue stats = testing::parse_json(get("/ledger/stats"));
  EXPECT_EQ(stats.to_compact().rfind(R"({"ok":true,"stats":{"head":{"height":2,"state_hash":")", 0), 0u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.find("stats")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"head", "seen_tx_count", "tx_count", "unique_signers", "wallet_count"}));
  // The payer signed both payments, hence one signer; the payer and carol make two wallets.
  EXPECT_EQ(stats.find("stats")->find("unique_signers")->as_u64(), 1u);
  EXPECT_EQ(stats.find("stats")->find("wallet_count")->as_u64(), 2u);
}

}  // namespace ledger_routes_test
}  // namespace kovra::api
