/*
 * Checks the race pool with hand-picked times instead of a clock, so each verdict and latency can
 * be worked out from the numbers in the test. Most tests start from open_pool, whose race runs
 * from 1000 to 4000, feed answers to accept_response, and then look at the queued results or the
 * race itself. Tests that need other times or candidates open their own races.
 */
#include "api/race_pool.h"

#include <gtest/gtest.h>

namespace kovra::api {
namespace race_pool_test {

using network::TensorDtype;

const wire::RaceKey kKey{"req-1", "step-1"};
const std::vector<uint64_t> kShape{1, 4096};

// A race dispatched at t=1000 with a 3000 ms time-out to peers a, b and c.
RacePool open_pool() {
  RacePool pool;
  pool.start_race(kKey, kShape, TensorDtype::Fp16, {"peer-a", "peer-b", "peer-c"}, 1000, 4000);
  return pool;
}

TEST(RacePoolTest, JudgesOneAnswer) {
  struct Case {
    const char* name;
    u128 now;
    wire::RaceKey key;
    std::string peer;
    std::vector<uint64_t> shape;
    TensorDtype format;
    RaceAcceptOutcome want;
  };
  // Each refused row is one change away from an answer that would win, so its verdict can only
  // come from that change. The times 4000 and 4001 fix the deadline as inclusive.
  const Case cases[] = {
      {"candidate in time", 1100, kKey, "peer-b", kShape, TensorDtype::Fp16, RaceAcceptOutcome::Accepted},
      {"at the deadline", 4000, kKey, "peer-a", kShape, TensorDtype::Fp16, RaceAcceptOutcome::Accepted},
      {"after the deadline", 4001, kKey, "peer-a", kShape, TensorDtype::Fp16, RaceAcceptOutcome::Late},
      {"unknown step", 1100, {"req-1", "step-2"}, "peer-a", kShape, TensorDtype::Fp16, RaceAcceptOutcome::UnknownRace},
      {"outside the pool", 1100, kKey, "peer-x", kShape, TensorDtype::Fp16, RaceAcceptOutcome::Rejected},
      {"extra dimension", 1100, kKey, "peer-a", {1, 4096, 1}, TensorDtype::Fp16, RaceAcceptOutcome::Rejected},
      {"dimensions swapped", 1100, kKey, "peer-a", {4096, 1}, TensorDtype::Fp16, RaceAcceptOutcome::Rejected},
      {"other element type", 1100, kKey, "peer-a", kShape, TensorDtype::Bf16, RaceAcceptOutcome::Rejected},
  };
  for (const Case& c : cases) {
    // A new pool for each row, since one accepted answer would turn the later ones into Late.
    RacePool pool = open_pool();
    EXPECT_EQ(pool.accept_response(c.now, c.key, c.peer, c.shape, c.format), c.want) << c.name;
    EXPECT_EQ(pool.result_count(), c.want == RaceAcceptOutcome::Accepted ? 1u : 0u) << c.name;
  }
}

TEST(RacePoolTest, LatencyCountsFromDispatch) {
  // Each expected latency is the answer's time less the dispatch at 1000, so 3900 gives 2900.
  for (auto [now, want] : {std::pair<u128, double>{1100, 100}, {3900, 2900}, {4000, 3000}}) {
    RacePool pool = open_pool();
    ASSERT_EQ(pool.accept_response(now, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
    auto r = pool.take_result(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->latency_ms, want);
    EXPECT_EQ(r->accepted_at_ms, now);
    EXPECT_EQ(r->winner_peer_id, "peer-a");
    EXPECT_EQ(r->key, kKey);
  }
  // A clock that went back before the dispatch gives 0, not a huge number.
  RacePool pool;
  // Dispatched at 5000 and answered at 4000: well before the deadline of 8000, so the answer wins
  // and only the latency needs the guard.
  pool.start_race(kKey, kShape, TensorDtype::Fp16, {"peer-a"}, 5000, 8000);
  ASSERT_EQ(pool.accept_response(4000, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  EXPECT_EQ(pool.take_result(std::nullopt)->latency_ms, 0);
}

TEST(RacePoolTest, FirstValidAnswerWinsAndRejectsDoNotEndTheRace) {
  RacePool pool = open_pool();
  EXPECT_EQ(pool.accept_response(1100, kKey, "peer-x", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Rejected);
  EXPECT_EQ(pool.accept_response(1200, kKey, "peer-c", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  // Well inside the deadline of 4000, so it is the win at 1200 that makes this answer late.
  EXPECT_EQ(pool.accept_response(1300, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Late);
  EXPECT_EQ(pool.result_count(), 1u);
  EXPECT_EQ(pool.find_race(kKey)->winner, "peer-c");
}

// An empty candidate list means that nobody may answer, not that anyone may.
TEST(RacePoolTest, EmptyCandidateSetRejectsEveryone) {
  RacePool pool;
  pool.start_race(kKey, kShape, TensorDtype::Fp16, {}, 1000, 4000);
  EXPECT_EQ(pool.accept_response(1100, kKey, "", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Rejected);
}

TEST(RacePoolTest, RestartReplacesTheRaceButKeepsQueuedResults) {
  RacePool pool = open_pool();
  ASSERT_EQ(pool.accept_response(1100, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  // The new race differs in shape, element type and candidate, so an answer fit for the old one is
  // Rejected. Were the old winner still set, it would be Late instead.
  pool.start_race(kKey, {2}, TensorDtype::Fp32, {"peer-z"}, 2000, 5000);
  EXPECT_FALSE(pool.find_race(kKey)->winner);
  EXPECT_EQ(pool.accept_response(2100, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Rejected);
  EXPECT_EQ(pool.accept_response(2100, kKey, "peer-z", {2}, TensorDtype::Fp32), RaceAcceptOutcome::Accepted);
  // Both results have the same key: the restart neither removed nor replaced the first.
  EXPECT_EQ(pool.result_count(), 2u);
}

TEST(RacePoolTest, PruneRemovesRacesAtTheirDeadlineButNoResults) {
  RacePool pool = open_pool();
  wire::RaceKey later{"req-2", "s"};
  pool.start_race(later, kShape, TensorDtype::Fp16, {"peer-a"}, 1000, 9000);
  ASSERT_EQ(pool.accept_response(1100, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  // One millisecond before the first deadline both races stay. At 4000 the first goes, won or not,
  // while the one with deadline 9000 remains.
  pool.prune_expired(3999);
  EXPECT_EQ(pool.race_count(), 2u);
  pool.prune_expired(4000);
  EXPECT_EQ(pool.race_count(), 1u);
  // Before the prune this answer would have been Late, as the race was already won; with the race
  // gone the key is unknown.
  EXPECT_EQ(pool.accept_response(4000, kKey, "peer-a", kShape, TensorDtype::Fp16), RaceAcceptOutcome::UnknownRace);
  EXPECT_EQ(pool.result_count(), 1u);
}

TEST(RacePoolTest, TakeResultByKeyOrOldest) {
  RacePool pool;
  // Races are run for a and then b, so a's result is the older; c has none.
  const wire::RaceKey a{"r", "1"}, b{"r", "2"}, c{"r", "3"};
  for (const auto& k : {a, b}) {
    pool.start_race(k, kShape, TensorDtype::Fp16, {"p"}, 0, 10);
    ASSERT_EQ(pool.accept_response(5, k, "p", kShape, TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  }
  // A key without a result takes nothing, even though two others are waiting.
  EXPECT_FALSE(pool.take_result(c));
  // Takes b from behind the older a, which shows that a key is matched and not just the front of
  // the queue.
  EXPECT_EQ(pool.take_result(b)->key, b);
  EXPECT_FALSE(pool.take_result(b));
  // Without a key the oldest remaining result comes out, here a, and the queue is then empty.
  EXPECT_EQ(pool.take_result(std::nullopt)->key, a);
  EXPECT_FALSE(pool.take_result(std::nullopt));
}

}  // namespace race_pool_test
}  // namespace kovra::api
