/*
 * Checks how the time-out setting is parsed and when repeated time-outs start, extend and log a
 * cool-down.
 */
#include "inference/scout_cooldown.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "core/log.h"

namespace kovra::inference {
namespace scout_cooldown_test {

TEST(ScoutSettings, TimeoutTakesOnlyPlusAndDigitsWithin64Bits) {
  struct Case {
    std::optional<std::string> text;
    uint64_t timeout_ms;
  };
  // The rows that yield 400 fall back to the default; the last one has more digits than 64 bits
  // can hold.
  const Case cases[] = {
      {std::nullopt, 400}, {"+250", 250}, {"0", 0},     {"-5", 400},   {"", 400},
      {"+", 400},          {" 250", 400}, {"25 0", 400}, {"99999999999999999999", 400},
  };
  for (const Case& c : cases) {
    const ScoutSettings s = ScoutSettings::from_value(c.text);
    EXPECT_EQ(s.timeout_ms, c.timeout_ms) << c.text.value_or("<unset>");
    EXPECT_EQ(s.cooldown_ms, 60000u);
    EXPECT_EQ(s.min_tokens, 4u);
    EXPECT_EQ(s.max_consecutive_timeouts, 3u);
  }
  // The environment belongs to the whole process, so the variable is removed again, which also
  // tests the unset case.
  setenv("KOVRA_SCOUT_TIMEOUT_MS", "+125", 1);
  EXPECT_EQ(ScoutSettings::from_env().timeout_ms, 125u);
  unsetenv("KOVRA_SCOUT_TIMEOUT_MS");
  EXPECT_EQ(ScoutSettings::from_env().timeout_ms, 400u);
}

TEST(ScoutCooldown, LimitStartsTheCooldownAndEveryLaterTimeoutPushesItOut) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to the local lines and mu, so it has to be replaced before they go out of
  // scope.
  log::set_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  ScoutCooldown cooldown;
  const ScoutSettings settings;
  record_scout_timeout(cooldown, settings, 1000);
  record_scout_timeout(cooldown, settings, 2000);
  EXPECT_EQ(cooldown.consecutive_timeouts, 2u);
  // Two time-outs are below the limit of 3, so no end is set yet.
  EXPECT_EQ(cooldown.cooldown_until_ms, 0u);
  record_scout_timeout(cooldown, settings, 3000);
  EXPECT_EQ(cooldown.consecutive_timeouts, 3u);
  EXPECT_EQ(cooldown.cooldown_until_ms, 63000u);
  // The cool-down is still running, and its end moves from 63000 to 5000 + 60000 = 65000.
  record_scout_timeout(cooldown, settings, 5000);
  EXPECT_EQ(cooldown.consecutive_timeouts, 4u);
  EXPECT_EQ(cooldown.cooldown_until_ms, 65000u);
  log::set_sink({});
  // Only the third and fourth time-outs log a line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"WARN","fields":{"message":"scout cooldown triggered: 3 consecutive timeouts"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("scout cooldown triggered: 4 consecutive timeouts"), std::string::npos);
}

}  // namespace scout_cooldown_test
}  // namespace kovra::inference
