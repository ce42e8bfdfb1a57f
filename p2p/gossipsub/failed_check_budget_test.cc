#include "p2p/gossipsub/failed_check_budget.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"

namespace kovra::p2p::gossipsub {
namespace failed_check_budget_test {

PeerId some_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

// 100 failures a second, 200 at once: what a peer that failed so many
// checks at time 0 must wait at a later time.
TEST(FailedCheckBudget, PausesOnlyPastTheBudget) {
  struct Case {
    std::size_t failures;
    std::uint64_t asked_at_ms;
    std::uint64_t pause_ms;
  };
  const Case cases[] = {
      {0, 0, 0},        // nothing failed
      {200, 0, 0},      // the whole burst, still within
      {201, 0, 10},     // one over: a hundredth of a second
      {700, 0, 5'000},  // 500 over
      {700, 2'000, 3'000},
      {700, 5'000, 0},  // earned back
  };
  for (const Case& c : cases) {
    FailedCheckBudget budget(100, 200);
    const PeerId peer = some_peer();
    const PeerId other = some_peer();
    budget.charge(peer, c.failures, 0);
    EXPECT_EQ(budget.pause_ms(peer, c.asked_at_ms), c.pause_ms) << c.failures << "@" << c.asked_at_ms;
    EXPECT_EQ(budget.pause_ms(other, c.asked_at_ms), 0u);  // nobody else pays
  }
}

TEST(FailedCheckBudget, ForgetsPeersThatEarnedItBack) {
  FailedCheckBudget budget(100, 200);
  const PeerId a = some_peer();
  const PeerId b = some_peer();
  budget.charge(a, 300, 0);
  budget.charge(b, 300, 0);
  EXPECT_EQ(budget.size(), 2u);
  EXPECT_GT(budget.pause_ms(a, 500), 0u);
  EXPECT_EQ(budget.pause_ms(a, 10'000), 0u);  // full again: its account goes
  budget.forget(b);
  EXPECT_EQ(budget.size(), 0u);
  // Within the burst again after the wait, and not before.
  budget.charge(a, 150, 10'000);
  EXPECT_EQ(budget.pause_ms(a, 10'000), 0u);
  budget.charge(a, 100, 10'000);
  EXPECT_EQ(budget.pause_ms(a, 10'000), 500u);
}

}  // namespace failed_check_budget_test
}  // namespace kovra::p2p::gossipsub
