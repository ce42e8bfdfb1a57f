/*
 * Checks how environment values are parsed and how build_app_state() seeds and shares the node's
 * state. The environment tests pass a small map through env_table(), so nothing depends on the
 * real process environment. The state tests build from AppStateInputs and then read the shared
 * objects through the result or its clones, taking the lock inside a coroutine where one guards
 * the data. No event loop runs here, so what a test sends on a channel stays in it.
 */
#include "api/app_state.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/env_lookup.h"
#include "ledger/state/test_support.h"

namespace kovra::api {
namespace app_state_test {

TEST(AppStateEnv, HeartbeatTimeout) {
  struct Case {
    std::optional<std::string> value;
    u128 expected;
  };
  // All 128 bits set, that is 2^128 - 1. The table holds this number in decimal and the one after
  // it, which no longer fits and so falls back to 30000.
  const u128 max = ~u128{0};
  const Case cases[] = {
      {std::nullopt, 30000},
      {"45000", 45000},
      {"+45000", 45000},
      {" 45000", 30000},
      {"45000ms", 30000},
      {"+", 30000},
      {"", 30000},
      {"-5", 30000},
      {"340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", 30000},
      {"\xff", 30000},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // An absent value leaves the variable out of the map, which keeps "unset" and "set to an empty
    // text" as two separate cases.
    if (c.value) vars["KOVRA_HEARTBEAT_TIMEOUT_MS"] = *c.value;
    EXPECT_TRUE(heartbeat_timeout_from_env(env_table(vars)) == c.expected) << c.value.value_or("<unset>");
  }
}

TEST(AppStateEnv, ApiKeysAndAdminKey) {
  using Set = std::unordered_set<std::string>;
  EXPECT_EQ(api_keys_from_env(env_table({})), Set{});
  // Five pieces come out of the split: "a", "", "b", "" and "a" after trimming. The empty ones are
  // dropped and the set folds the repeated "a".
  EXPECT_EQ(api_keys_from_env(env_table({{"KOVRA_API_KEYS", " a , , b ,   , a "}})), (Set{"a", "b"}));
  EXPECT_EQ(api_keys_from_env(env_table({{"KOVRA_API_KEYS", ","}})), Set{});
  EXPECT_EQ(api_keys_from_env(env_table({{"KOVRA_API_KEYS", ""}})), Set{});

  EXPECT_EQ(admin_key_from_env(env_table({})), std::nullopt);
  EXPECT_EQ(admin_key_from_env(env_table({{"KOVRA_ADMIN_KEY", ""}})), std::nullopt);
  EXPECT_EQ(admin_key_from_env(env_table({{"KOVRA_ADMIN_KEY", " secret "}})), " secret ");
}

TEST(AppState, CreditNonceFollowsTheLedgerHeight) {
  EXPECT_EQ(build_app_state({}).state.credit_nonce->load(), 1u);

  AppStateInputs in;
  const std::string to = ledger::testing::wallet_of(ledger::testing::seed_b());
  for (uint64_t nonce = 1; nonce <= 7; ++nonce) {
    // Seven accepted payments bring the ledger to height 7, so the expected start is 7 + 1 = 8.
    ASSERT_TRUE(in.ledger.submit_tx(ledger::testing::pay(ledger::testing::seed_a(), to, 1, nonce,
                                                         "req-" + std::to_string(nonce)))
                    .ok());
  }
  EXPECT_EQ(build_app_state(std::move(in)).state.credit_nonce->load(), 8u);

  // The node's own wallet paid with nonce 40 at height 2: the next nonce
  // follows its own, not the height.
  AppStateInputs own;
  own.wallet_address = ledger::testing::wallet_of(ledger::testing::seed_a());
  ASSERT_TRUE(own.ledger.submit_tx(ledger::testing::pay(ledger::testing::seed_b(), to, 1, 1, "req-b")).ok());
  ASSERT_TRUE(own.ledger.submit_tx(ledger::testing::pay(ledger::testing::seed_a(), to, 1, 40, "req-a")).ok());
  // Height 2 alone would give 3; the wallet's own nonce gives 40 + 1 = 41, and the larger one
  // wins.
  EXPECT_EQ(build_app_state(std::move(own)).state.credit_nonce->load(), 41u);
}

TEST(AppState, ClonesShareObjectsAndCopySettings) {
  AppStateInputs in;
  in.wallet_address = std::string(64, 'c');
  in.model_id = "m";
  BuiltAppState built = build_app_state(std::move(in));
  AppState a = built.state.clone();
  AppState b = built.state.clone();
  EXPECT_EQ(a.node_pubkey, a.wallet_address);
  EXPECT_EQ(b.model_id, "m");
  EXPECT_EQ(a.peers.get(), b.peers.get());
  EXPECT_EQ(a.capacity.get(), b.capacity.get());

  boost::asio::io_context io;
  bool seen = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        {
          auto peers = co_await a.peers->lock();
          (*peers)["12D3KooW"] = wire::ConnectedPeer{.peer_id = "12D3KooW"};
        }
        // The first guard has to be gone by now: both clones lock the same mutex, so a coroutine
        // still holding it would wait for itself.
        auto peers = co_await b.peers->lock();
        seen = peers->count("12D3KooW") == 1;
      },
      boost::asio::detached);
  // co_spawn only schedules the coroutine; run() returns once it has finished. As seen starts out
  // false, a coroutine that ends early fails the test too.
  io.run();
  EXPECT_TRUE(seen);
}

TEST(AppState, WorkChannelHoldsItsCapacity) {
  BuiltAppState built = build_app_state({});
  AppState s = built.state.clone();
  for (std::size_t i = 0; i < kWorkChannelCapacity; ++i) {
    ASSERT_TRUE(s.work_tx.try_send(wire::WorkRequest{.request_id = std::to_string(i)}).ok()) << i;
  }
  // built still owns the receivers, so the channel is open and the refusal is kFull, not a closed
  // channel.
  auto full = s.work_tx.try_send(wire::WorkRequest{.request_id = "257th"});
  EXPECT_EQ(full.status, runtime::SendStatus::kFull);
}

}  // namespace app_state_test
}  // namespace kovra::api
