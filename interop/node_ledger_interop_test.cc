// Two real kovra-daemon nodes on loopback fill their ledgers from credit
// transactions that a js-libp2p peer (node_peer.mjs) gossips to the first
// of them; the test signs the transactions itself, with libsodium and the
// wire rules. Both nodes then answer the ledger routes alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "node/testing/independent_signer.h"

namespace kovra::interop {
namespace {

using boost::beast::http::verb;
using daemon::testing::eventually;
using daemon::testing::http_request;
using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;
using kovra::testing::IndependentSigner;

// Fixture that gives each test a fresh directory of its own, under which each node keeps its data.
class NodeLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's in place, so the template has to be a
    // writable array rather than a pointer to a literal.
    char tmpl[] = "/tmp/kovra-node-ledger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Runs after the test body has returned, so the NodeProcess locals are already destroyed when
  // their directories go.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// Fetches target and returns its JSON object. A bad status or body is recorded as a non-fatal
// failure, even inside a polling loop where a later try succeeds; a body that is not an object
// yields an empty one, on which at() throws.
json::object get_json(uint16_t port, const std::string& target) {
  auto [status, body] = http_request(port, verb::get, target);
  EXPECT_EQ(status, 200u) << target << " " << body;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << target << ": " << body;
    return {};
  }
  return v.as_object();
}

TEST_F(NodeLedger, TwoNodesAnswerTheLedgerRoutesAlikeFromGossipedTransactions) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  auto subscribed = js.call({{"cmd", "subscribe"}, {"topic", "kovra-ledger-tx"}});
  ASSERT_TRUE(subscribed && subscribed->at("ok").as_bool());

  NodeProcess a(root_ / "a"), b(root_ / "b");
  const NodePorts pa = NodePorts::pick(), pb = NodePorts::pick();
  a.start(pa.args());
  // The node must be listening before the second node and js dial it.
  ASSERT_TRUE(a.wait_for_text("\"listening on\"")) << a.out() << a.err();
  std::string a_id;
  // Polls because the topology may not be written yet. The id is the text between the marker and
  // the next quote.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string topology = daemon::testing::slurp(a.data_dir() / "topology.json");
        const std::string marker = "\"kovra_peer_id\":\"";
        if (topology.find(marker) == std::string::npos) return false;
        const auto at = topology.find(marker) + marker.size();
        a_id = topology.substr(at, topology.find('"', at) - at);
        return true;
      },
      std::chrono::seconds(20)));
  std::vector<std::string> b_args = pb.args();
  b_args.insert(b_args.end(), {"--bootstrap-node", "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp) + "/p2p/" + a_id});
  b.start(b_args);
  // Both nodes are linked before anything is published, since the second gets the transactions
  // only through the first.
  ASSERT_TRUE(b.wait_for_text("\"message\":\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << b.out();

  // js reaches the first node only: the second hears the payments from it.
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp)}});
  ASSERT_TRUE(dialled && dialled->at("ok").as_bool()) << (dialled ? json::serialize(*dialled) : "no answer");

  const IndependentSigner payer = IndependentSigner::rfc8032_test1();
  const std::string wallet = payer.public_hex();
  // Distinct amounts, so a lookup by nonce shows which transaction came back; they sum to 23.
  const int64_t amounts[] = {5, 7, 11};
  for (uint64_t nonce = 1; nonce <= 3; ++nonce) {
    // Built once outside the retry, so every attempt publishes the same signed transaction under
    // the same nonce.
    const std::string tx = payer.credit_tx_json("bob", amounts[nonce - 1], "r-ledger", "s", nonce, "1700000000000");
    ASSERT_TRUE(eventually(
        [&] {
          auto done = js.call({{"cmd", "publish"}, {"topic", "kovra-ledger-tx"}, {"data", tx}});
          return done && done->at("ok").as_bool();
        },
        std::chrono::seconds(20)))
        << a.out();
  }

  // The same head on both nodes, reached by gossip alone.
  for (uint16_t port : {pa.control, pb.control}) {
    // Fatal on timeout: the comparisons below need both ledgers settled at height 3.
    ASSERT_TRUE(eventually(
        [&] {
          const json::object head = get_json(port, "/ledger/head");
          return head.contains("head") && head.at("head").at("height").as_int64() == 3;
        },
        std::chrono::seconds(30)))
        << a.out() << b.out();
  }
  const std::string head_a = http_request(pa.control, verb::get, "/ledger/head").second;
  // Comparing whole bodies makes the state hashes agree too, not just the heights.
  EXPECT_EQ(http_request(pb.control, verb::get, "/ledger/head").second, head_a);
  // rfind from position 0 is a prefix test; the hash itself is left open.
  EXPECT_EQ(head_a.rfind(R"({"head":{"height":3,"state_hash":")", 0), 0u) << head_a;

  for (uint16_t port : {pa.control, pb.control}) {
    SCOPED_TRACE(port);
    const json::object stats = get_json(port, "/ledger/stats").at("stats").as_object();
    EXPECT_EQ(stats.at("tx_count").as_int64(), 3);
    EXPECT_EQ(stats.at("seen_tx_count").as_int64(), 3);
    EXPECT_EQ(stats.at("unique_signers").as_int64(), 1);
    // One key signed all three; the two wallets are the payer's and bob's.
    EXPECT_EQ(stats.at("wallet_count").as_int64(), 2);
    EXPECT_EQ(json::serialize(stats.at("head")), json::serialize(get_json(port, "/ledger/head").at("head")));

    // An export query and the page expected for it. Both heights are inclusive, so count is end -
    // from + 1.
    struct Page {
      std::string query;
      int64_t from, end;
      std::size_t count;
      bool more;
    };
    // A limit of 0 still yields one transaction. Starting at 7, past the head at 3, gives an empty
    // page whose end is from - 1, which is 6.
    const Page pages[] = {
        {"", 1, 3, 3, false},
        {"?limit=0", 1, 1, 1, true},
        {"?from_height=2&limit=100000", 2, 3, 2, false},
        {"?from_height=7", 7, 6, 0, false},
    };
    for (const Page& p : pages) {
      SCOPED_TRACE(p.query);
      const json::object page = get_json(port, "/ledger/export" + p.query).at("export").as_object();
      EXPECT_EQ(page.at("from_height").as_int64(), p.from);
      EXPECT_EQ(page.at("end_height").as_int64(), p.end);
      EXPECT_EQ(page.at("has_more").as_bool(), p.more);
      ASSERT_EQ(page.at("txs").as_array().size(), p.count);
      // An empty page has no front element to read.
      if (p.count > 0) {
        const json::object& first = page.at("txs").as_array().front().as_object();
        // Nonces were published in order from 1, so each equals its height: from_height=2 starts
        // with nonce 2.
        EXPECT_EQ(first.at("nonce").as_int64(), p.from);
        EXPECT_EQ(text_of(first, "from_wallet"), wallet);
      }
    }
    // The payer was never credited, so its balance goes below zero: 0 - (5 + 7 + 11) = -23.
    EXPECT_EQ(http_request(port, verb::get, "/credits/" + wallet).second,
              R"({"balance":-23,"ok":true,"wallet":")" + wallet + R"("})");
    EXPECT_EQ(http_request(port, verb::get, "/credits/bob").second, R"({"balance":23,"ok":true,"wallet":"bob"})");
    // The id joins the request id and the nonce: "r-ledger" with nonce 2 carries the second
    // amount, 7.
    const json::object tx = get_json(port, "/credits/tx/tx-r-ledger-2");
    ASSERT_TRUE(tx.contains("tx")) << json::serialize(tx);
    EXPECT_EQ(tx.at("tx").at("amount").as_int64(), 7);
    // Nonce 9 was never published. This uses http_request because get_json would insist on status
    // 200.
    EXPECT_EQ(http_request(port, verb::get, "/credits/tx/tx-r-ledger-9").second,
              R"({"detail":"transaction not found","ok":false})");
  }
  EXPECT_EQ(a.terminate(), 0) << a.err();
  EXPECT_EQ(b.terminate(), 0) << b.err();
}

}  // namespace
}  // namespace kovra::interop
