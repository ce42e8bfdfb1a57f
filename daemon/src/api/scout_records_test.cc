/*
 * Checks the scout rules directly on local maps, with a fixed clock passed in so that deadlines
 * can be tested to the millisecond. Most cases feed outcomes for one scout and look at the
 * returned row, then at the record itself where the row does not show the state. A p95 budget of 0
 * keeps the latency rule out of the cases about rates, counters, expiry and eviction.
 */
#include "api/scout_records.h"

#include <gtest/gtest.h>

namespace kovra::api {
namespace scout_records_test {

constexpr u128 kNow = 1'700'000'000'000;

// The 0.5 is the probability bound, which neither rule reads.
wire::ScoutPenaltyUpdate outcome(bool accepted, std::optional<uint64_t> latency = {},
                                 std::optional<std::string> reason = {}) {
  return {"scout-a", accepted, 0.5, latency, std::move(reason)};
}

TEST(ScoutRecords, RateRuleNeedsFiveOutcomesBelowFiftyFivePercent) {
  ScoutMap scouts;
  // Four failures give a rate of 0, but the rule waits for a fifth outcome.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(record_scout_outcome(scouts, outcome(false), 0, kNow).blackholed);
  wire::ScoutPeerStats fifth = record_scout_outcome(scouts, outcome(false, {}, "bad draft"), 0, kNow);
  EXPECT_TRUE(fifth.blackholed);
  EXPECT_EQ(fifth.failures, 5u);
  EXPECT_EQ(fifth.score, 0);
  EXPECT_EQ(fifth.last_reason, "bad draft");
  EXPECT_EQ(*scouts["scout-a"].cooldown_until_ms, kNow + 60000);

  ScoutMap other;
  // Three of five is 0.6, still above 0.55; the sixth outcome brings it to three of six.
  for (bool ok : {true, true, true, false, false}) {
    EXPECT_FALSE(record_scout_outcome(other, outcome(ok), 0, kNow).blackholed);
  }
  wire::ScoutPeerStats sixth = record_scout_outcome(other, outcome(false), 0, kNow);
  EXPECT_TRUE(sixth.blackholed) << "rate 0.5";
  EXPECT_EQ(sixth.score, 50);
  EXPECT_FLOAT_EQ(sixth.success_rate, 0.5f);
}

TEST(ScoutRecords, LatencyRuleAgainstOneAndAHalfTimesP95) {
  ScoutMap scouts;
  // The limit is 100 * 1.5 = 150, and only a latency above it counts, so 150 passes and 151 does
  // not.
  EXPECT_FALSE(record_scout_outcome(scouts, outcome(true, 150), 100, kNow).blackholed);
  wire::ScoutPeerStats slow = record_scout_outcome(scouts, outcome(true, 151), 100, kNow);
  EXPECT_TRUE(slow.blackholed);
  EXPECT_EQ(slow.last_reason, "High latency: 151ms (P95: 100ms)");
  EXPECT_EQ(slow.p95_latency_ms, 151u);

  ScoutMap off;
  EXPECT_FALSE(record_scout_outcome(off, outcome(true, 1'000'000), 0, kNow).blackholed) << "budget 0: rule off";

  // The stored latency counts even when the update carries none.
  ScoutMap stored;
  // Budget 0 lets 500 be stored without a cool-down; the next call measures it against a limit of
  // 150.
  record_scout_outcome(stored, outcome(true, 500), 0, kNow);
  EXPECT_TRUE(record_scout_outcome(stored, outcome(true), 100, kNow).blackholed);
}

TEST(ScoutRecords, RingKeepsTenButCountersCountAll) {
  ScoutMap scouts;
  for (int i = 0; i < 10; ++i) record_scout_outcome(scouts, outcome(true), 0, kNow);
  // The eleventh outcome pushes out the oldest success, leaving nine of ten in the ring, while the
  // counter still says ten.
  wire::ScoutPeerStats row = record_scout_outcome(scouts, outcome(false, {}, "late"), 0, kNow);
  EXPECT_EQ(scouts["scout-a"].recent_outcomes.size(), 10u);
  EXPECT_EQ(row.accepted, 10u);
  EXPECT_EQ(row.failures, 1u);
  EXPECT_EQ(row.score, 90);
  // An accepted outcome's reason is ignored.
  EXPECT_EQ(record_scout_outcome(scouts, outcome(true, {}, "ignored"), 0, kNow).last_reason, "late");
}

TEST(ScoutRecords, ExpiredDeadlines) {
  ScoutMap scouts;
  for (int i = 0; i < 5; ++i) record_scout_outcome(scouts, outcome(false), 0, kNow);
  // The fifth failure set the deadline to kNow + 60000: one millisecond earlier it still holds, at
  // that very moment it is over.
  EXPECT_TRUE(is_scout_blackholed(scouts, "scout-a", kNow + 59999));
  u128 later = kNow + 60000;
  // The row has to come before the check, which would clear the deadline this part expects to
  // find.
  EXPECT_FALSE(scout_stats_row("scout-a", scouts["scout-a"], later).blackholed);
  EXPECT_TRUE(scouts["scout-a"].cooldown_until_ms) << "the row leaves the stale deadline";
  EXPECT_FALSE(is_scout_blackholed(scouts, "scout-a", later));
  EXPECT_FALSE(scouts["scout-a"].cooldown_until_ms) << "the check removes it";

  EXPECT_FALSE(is_scout_blackholed(scouts, "never-seen", kNow));
  EXPECT_EQ(scouts.count("never-seen"), 0u);
  EXPECT_EQ(scout_stats_row("fresh", ScoutRecord{}, kNow).score, 100);
}

TEST(ScoutRecords, NewScoutsBeyondTheCapEvictTheOldestRecord) {
  ScoutMap scouts;
  for (size_t i = 0; i < kMaxScoutRecords; ++i) {
    // Start times one millisecond apart make scout-0 the single oldest record, so the eviction
    // below has one possible victim.
    record_scout_outcome(scouts, {"scout-" + std::to_string(i), false, 0.5, {}, {}}, 0, kNow + i);
  }
  // An outcome for a known scout makes no room and ages nothing.
  record_scout_outcome(scouts, {"scout-0", true, 0.5, {}, {}}, 0, kNow + kMaxScoutRecords);
  EXPECT_EQ(scouts.size(), kMaxScoutRecords);
  record_scout_outcome(scouts, {"newcomer", true, 0.5, {}, {}}, 0, kNow + kMaxScoutRecords + 1);
  EXPECT_EQ(scouts.size(), kMaxScoutRecords);
  EXPECT_FALSE(scouts.contains("scout-0"));
  EXPECT_TRUE(scouts.contains("scout-1"));
  EXPECT_EQ(scouts.at("newcomer").accepted, 1u);
}

}  // namespace scout_records_test
}  // namespace kovra::api
