/*
 * Checks the compute estimate against worked values, the exact JSON text of a frame, and the step
 * from a reading to a frame. Snapshots and readings are brace-initialized, so their values follow
 * the field order of the structs.
 */
#include "telemetry_ws/telemetry_snapshot.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovra::telemetry {
namespace telemetry_snapshot_test {

struct TflopsCase {
  uint64_t peers;
  uint32_t capacity, load;
  float expected;
};

TEST(GlobalTflops, Table) {
  const TflopsCase cases[] = {
      {0, 100, 0, 0.83f},    // no peers count as one
      {1, 100, 0, 0.83f},
      {3, 100, 0, 2.5f},
      {1, 0, 0, 0.01f},      // capacity 0 counts as 1: 1/120 -> 0.83 -> 1 / 100
      {1, 100, 150, 1.08f},  // load at 1.5x capacity: factor 1.3
      {1, 100, 1000, 1.08f},
      {1, 100, 50, 0.92f},   // factor 1.1: 91.67 -> 92
  };
  for (const auto& c : cases) {
    // Exact comparison holds because the result is a whole number divided by 100, which rounds to
    // the same float as the literal: 83 / 100 gives 0.83f.
    EXPECT_EQ(global_tflops(c.peers, c.capacity, c.load), c.expected) << c.peers << " " << c.capacity << " " << c.load;
  }
}

TEST(TelemetrySnapshot, CompactJsonInDeclarationOrder) {
  TelemetrySnapshot s{3, 1, 2.5f, static_cast<u128>(1734230000123ull)};
  EXPECT_EQ(s.serialize_json().value(),
            R"({"connected_peers":3,"active_scouts":1,"global_tflops":2.5,"sampled_at_ms":1734230000123})");
  s.global_tflops = 0.83f;
  // All bits set is 2^128 - 1, so a time cut to 64 bits would show up here.
  s.sampled_at_ms = ~static_cast<u128>(0);
  EXPECT_EQ(s.serialize_json().value(),
            R"({"connected_peers":3,"active_scouts":1,"global_tflops":0.83,)"
            R"("sampled_at_ms":340282366920938463463374607431768211455})");
  s.global_tflops = 100.0f;
  EXPECT_NE(s.serialize_json().value().find("\"global_tflops\":100.0,"), std::string::npos);
  s.global_tflops = std::numeric_limits<float>::infinity();
  EXPECT_NE(s.serialize_json().value().find("\"global_tflops\":null,"), std::string::npos);
}

TEST(TelemetrySnapshot, FromReading) {
  // 3 * 100 / 120 is 2.5, and a load of 0 keeps the factor at 1.
  const TelemetrySnapshot s = snapshot_from_reading({3, 1, 100, 0, 77});
  EXPECT_EQ(s, (TelemetrySnapshot{3, 1, 2.5f, 77}));
}

}  // namespace telemetry_snapshot_test
}  // namespace kovra::telemetry
