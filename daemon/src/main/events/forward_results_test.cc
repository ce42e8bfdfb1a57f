/*
 * Follows an answer from its gossip message to the paid race, entering through
 * handle_gossip_message so that decoding and the addressing check are covered as well. The fixture
 * tests share one open race and change one property of an answer at a time. The restart test
 * instead builds whole nodes on real directories and carries gossip between them by hand, to show
 * that payment nonces go on after a restart.
 */
#include "main/events/forward_results.h"

#include "api/race_pool.h"
#include "ledger/state/ledger_store.h"
#include "core/clock.h"
#include "ledger/state/credit_tx_json.h"
#include "main/events/gossip_handling.h"
#include "main/events/node_topics.h"
#include "main/events/test_support.h"
#include "network/training_packet.h"

namespace kovra::events {
namespace forward_results_test {

using testing::fresh_peer;
using testing::LogCapture;
using testing::RecordingNetwork;
using testing::run;

// Every test begins with the race req-1/step-1 open for 3000 ms, with two allowed hosts and the
// shape {1, 8}. Both hosts are eligible, so arrival order and the content of the answers decide
// the result.
class ForwardResultTest : public testing::NodeFixture {
 protected:
  ForwardResultTest() {
    u128 now = now_ms();
    state_.race_pool->try_lock().value()->start_race(key_of(), {1, 8}, network::TensorDtype::Fp16,
                                                     {host_a_.to_base58(), host_b_.to_base58()}, now, now + 3000);
  }
  static wire::RaceKey key_of() { return {"req-1", "step-1"}; }

  // An answer from `source` as it arrives on "kovra-forward-result".
  network::ForwardPassActivation answer(const p2p::PeerId& source) {
    // Valid in every respect when `source` is one of the two hosts, so a test that alters one
    // field knows the cause of a refusal. The format is left at its default, which the race
    // accepts.
    network::ForwardPassActivation a;
    a.request_id = "req-1";
    a.step_id = "step-1";
    a.source_peer_id = source.to_base58();
    a.target_peer_id = self();
    a.tensor_name = "h";
    a.shape = {1, 8};
    return a;
  }
  void deliver(network::ForwardPassActivation a, std::optional<p2p::PeerId> author) {
    std::string data;
    network::serialize_json(network::TrainingGossipPacket{std::move(a)}, data);
    // A message needs a forwarding peer even when it carries no author, so an unrelated peer
    // stands in for that case.
    p2p::PeerId via = author.value_or(fresh_peer());
    run(handle_gossip_message(ctx_, GossipMessage{via, "id", std::move(author), p2p::Bytes(data.begin(), data.end()),
                                                  1, std::string(kForwardResultTopic)}));
  }
  size_t results() { return state_.race_pool->try_lock().value()->result_count(); }

  p2p::PeerId host_a_ = fresh_peer();
  p2p::PeerId host_b_ = fresh_peer();
};

TEST_F(ForwardResultTest, OnlyAnswersAddressedToThisNodeReachTheRace) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
    bool backward;
  };
  const Case cases[] = {
      {"no target", std::nullopt, false},
      {"another node", "12D3KooWSomeoneElse", false},
      {"a gradient", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A gradient is a different kind of packet on the same topic, so it is built separately and
    // its `target` column is not used.
    if (c.backward) {
      network::BackwardPassGradient g;
      g.request_id = "req-1";
      g.step_id = "step-1";
      std::string data;
      network::serialize_json(network::TrainingGossipPacket{g}, data);
      run(handle_gossip_message(ctx_, GossipMessage{host_a_, "id", host_a_, p2p::Bytes(data.begin(), data.end()), 1,
                                                    std::string(kForwardResultTopic)}));
    } else {
      auto a = answer(host_a_);
      a.target_peer_id = c.target;
      deliver(a, host_a_);
    }
    EXPECT_EQ(results(), 0u) << c.name;
  }
  // These messages are dropped before the race is consulted, so they do not count as rejected
  // answers either.
  EXPECT_EQ(logs_.count("rejected invalid forward tensor response"), 0u);
}

TEST_F(ForwardResultTest, TheNamedSourceMustHaveSignedTheMessage) {
  // host_b_ is also a host of this race, so only the difference between signer and named source
  // can cause the refusal.
  deliver(answer(host_a_), host_b_);
  deliver(answer(host_a_), std::nullopt);
  EXPECT_EQ(results(), 0u);
  EXPECT_EQ(logs_.count("rejected invalid forward tensor response"), 2u);
  // The same answer from its real author still wins, which shows that the two refusals did not use
  // up the race.
  deliver(answer(host_a_), host_a_);
  EXPECT_EQ(results(), 1u);
}

TEST_F(ForwardResultTest, WinnerIsPaidOnceAndThePaymentGossipedAfterTheLedgerTookIt) {
  uint64_t nonce = state_.credit_nonce->load();
  // host_b_ is listed second but answers first; arrival order decides, not the order of the host
  // list.
  deliver(answer(host_b_), host_b_);
  deliver(answer(host_a_), host_a_);
  EXPECT_EQ(results(), 1u);
  EXPECT_EQ(logs_.count("accepted first forward tensor from race pool"), 1u);
  EXPECT_EQ(logs_.count("dropped late forward tensor response"), 1u);

  auto sent = network_.published_on(kLedgerTxTopic);
  // Two answers, one message: the late one is not paid.
  ASSERT_EQ(sent.size(), 1u);
  auto tx = ledger::visit_json_slice(sent[0].data);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->to_wallet, host_b_.to_base58());
  EXPECT_EQ(tx->from_wallet, state_.wallet_address);
  EXPECT_EQ(tx->amount, 1);
  EXPECT_EQ(tx->nonce, nonce);
  EXPECT_EQ(tx->tx_id, "tx-req-1-" + std::to_string(nonce));
  EXPECT_EQ(state_.credit_nonce->load(), nonce + 1);
  // This lock is held to the end of the test, so no answer may be delivered after this line; its
  // payment would wait for the same lock.
  auto ledger = state_.ledger->try_lock().value();
  EXPECT_EQ(ledger->height(), 1u);
  EXPECT_EQ(ledger->find_tx(tx->tx_id), *tx);
}

TEST_F(ForwardResultTest, PaymentTheLedgerRefusesIsNotGossiped) {
  // The node already paid with a higher nonce than the counter now gives.
  auto earlier = ledger::ComputeCreditTx::new_signed(key_.seed, state_.wallet_address, "x", 1, "old", "s", 50, 1).value();
  // The lock is a temporary that is released at the end of this statement, which lets the handler
  // take it below.
  ASSERT_TRUE(state_.ledger->try_lock().value()->submit_tx(earlier).ok());
  // 7 is below the 50 the ledger has just accepted from this wallet, so the next payment counts as
  // stale.
  state_.credit_nonce->store(7);

  deliver(answer(host_a_), host_a_);
  EXPECT_EQ(results(), 1u) << "the race result stands";
  EXPECT_EQ(logs_.count("failed to apply locally generated credit transaction"), 1u);
  EXPECT_TRUE(network_.published_on(kLedgerTxTopic).empty());
  EXPECT_EQ(state_.credit_nonce->load(), 8u) << "the counter is not wound back";
}

TEST_F(ForwardResultTest, RejectedAnswerLeavesTheRaceOpen) {
  // {8, 1} has as many elements as {1, 8}, so this also shows that the dimensions themselves are
  // compared and not just the total size.
  auto wrong_shape = answer(host_a_);
  wrong_shape.shape = {8, 1};
  deliver(wrong_shape, host_a_);
  // The outsider signs its own answer and so passes the author check; it is refused because the
  // race does not list it as a host.
  p2p::PeerId outsider = fresh_peer();
  deliver(answer(outsider), outsider);
  EXPECT_EQ(logs_.count("rejected invalid forward tensor response"), 2u);
  EXPECT_EQ(results(), 0u);
  deliver(answer(host_b_), host_b_);
  EXPECT_EQ(results(), 1u);
}

// A node on its own data directory as start-up builds it: the ledger
// loaded from the files there. Dropping it and building another on the
// same directory is a restart.
class NodeOnDisk {
 public:
  NodeOnDisk(const node::NodeSigningKey& key, const std::filesystem::path& dir)
      : key_(key), built_(build(key, dir)), network_(node::peer_id_of(key)),
        ctx_{built_.state, network_, loop_, key_, tasks_.get_executor()} {}

  api::AppState& state() { return built_.state; }
  EventContext& ctx() { return ctx_; }
  RecordingNetwork& network() { return network_; }

  // Runs a race for `request_id` that `host` wins; the node pays it.
  void win_race(const std::string& request_id, const p2p::PeerId& host) {
    u128 now = now_ms();
    // The race has a single host, so one valid answer settles it and the winner is certain.
    built_.state.race_pool->try_lock().value()->start_race({request_id, "s"}, {1, 8}, network::TensorDtype::Fp16,
                                                           {host.to_base58()}, now, now + 3000);
    network::ForwardPassActivation a;
    a.request_id = request_id;
    a.step_id = "s";
    a.source_peer_id = host.to_base58();
    a.target_peer_id = network_.local_peer_id().to_base58();
    a.tensor_name = "h";
    a.shape = {1, 8};
    std::string data;
    network::serialize_json(network::TrainingGossipPacket{std::move(a)}, data);
    run(handle_gossip_message(ctx_, GossipMessage{host, "id", host, p2p::Bytes(data.begin(), data.end()), 1,
                                                  std::string(kForwardResultTopic)}));
  }

  // Takes what `from` published on the ledger topic since `first`.
  void take_ledger_gossip(NodeOnDisk& from, std::size_t first = 0) {
    // Each message goes through the normal gossip handler with the paying node as its author, just
    // as a peer would receive it. `first` is an index into the messages `from` has published, so 0
    // replays them all.
    auto sent = from.network_.published_on(kLedgerTxTopic);
    const p2p::PeerId author = from.network_.local_peer_id();
    for (std::size_t i = first; i < sent.size(); ++i) {
      run(handle_gossip_message(ctx_, GossipMessage{author, "id", author,
                                                    p2p::Bytes(sent[i].data.begin(), sent[i].data.end()), 1,
                                                    std::string(kLedgerTxTopic)}));
    }
  }

  std::vector<std::string> own_payments() {
    std::vector<std::string> ids;
    auto ledger = built_.state.ledger->try_lock().value();
    // Reads from height 1, where the first transaction sits; the few payments made here stay far
    // below the limit of 4096.
    for (const auto& tx : ledger->range(1, 4096).txs) {
      if (tx.from_wallet == built_.state.wallet_address) ids.push_back(tx.tx_id);
    }
    return ids;
  }

 private:
  // The same key and directory give the same wallet and ledger, which is what makes a second build
  // a restart. No starting nonce is passed in; the restart test checks that the built state goes
  // on from the loaded ledger.
  static api::BuiltAppState build(const node::NodeSigningKey& key, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    api::AppStateInputs in;
    in.wallet_address = node::wallet_address_from_key(key);
    in.ledger_store = std::make_shared<ledger::LedgerStore>(dir);
    in.ledger = in.ledger_store->load().value();
    in.reputation_path = (dir / "node_reputation.json").string();
    return api::build_app_state(std::move(in));
  }

  node::NodeSigningKey key_;
  api::BuiltAppState built_;
  RecordingNetwork network_;
  LoopState loop_;
  // Nothing in this class runs the context. It only supplies the executor that EventContext needs,
  // so a task started on it would stay queued.
  boost::asio::io_context tasks_;
  // Holds references to the members above, so it must stay declared after them, and a copied or
  // moved node would refer to the old object's members.
  EventContext ctx_;
};

// The node pays, one of its payments is refused by its own ledger (the
// counter moves on regardless), it restarts on the same directory and pays
// again: its nonces must go on from its own last one, or every ledger
// would refuse the new payment as stale.
TEST(NodePayments, PaymentsAfterARestartReachEveryLedger) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "events_payments_after_restart";
  // Files left by an earlier run that stopped halfway would add old payments and upset the heights
  // checked below.
  std::filesystem::remove_all(root);
  const node::NodeSigningKey payer = node::generate_signing_key();
  const p2p::PeerId host = fresh_peer();
  NodeOnDisk other(node::generate_signing_key(), root / "other");
  LogCapture logs;
  {
    // The inner scope destroys this node before another is built on the same directory.
    NodeOnDisk node(payer, root / "payer");
    node.win_race("before-1", host);
    node.win_race("refused|by the ledger", host);  // '|' cannot be signed unambiguously
    node.win_race("before-2", host);
    EXPECT_EQ(logs.count("failed to apply locally generated credit transaction"), 1u);
    other.take_ledger_gossip(node);
  }
  // Three races were won, but the refused payment was never gossiped. The other ledger therefore
  // holds two, and it has accepted the gap in the nonces between them.
  ASSERT_EQ(other.state().ledger->try_lock().value()->height(), 2u);
  NodeOnDisk restarted(payer, root / "payer");
  ASSERT_EQ(restarted.own_payments().size(), 2u) << "the payments came back from the node's files";
  restarted.win_race("after-1", host);
  // The restarted node has a new recording network, so starting from index 0 delivers only the
  // payment for after-1.
  other.take_ledger_gossip(restarted);
  // The count is still the 1 from before the restart; a stale nonce would have made it 2.
  EXPECT_EQ(logs.count("failed to apply locally generated credit transaction"), 1u);

  auto mine = restarted.own_payments();
  ASSERT_EQ(mine.size(), 3u);
  // rfind at position 0 is a prefix test, which leaves the nonce at the end of the id open.
  EXPECT_EQ(mine[2].rfind("tx-after-1-", 0), 0u) << mine[2];
  // The other node took all three from gossip.
  auto theirs = other.state().ledger->try_lock().value()->range(1, 4096).txs;
  std::vector<std::string> theirs_ids;
  for (const auto& tx : theirs) theirs_ids.push_back(tx.tx_id);
  // Compares the order as well as the ids, so both ledgers must have applied the payments in the
  // same sequence.
  EXPECT_EQ(theirs_ids, mine);
  std::filesystem::remove_all(root);
}

}  // namespace forward_results_test
}  // namespace kovra::events
