/*
 * Turns a reading of node state into a telemetry frame, adding the compute estimate, and writes
 * the frame as compact JSON.
 */
#include "telemetry_ws/telemetry_snapshot.h"

#include <algorithm>
#include <cmath>

#include "codec/json/writer.h"

namespace kovra::telemetry {

Result<std::string> TelemetrySnapshot::serialize_json() const {
  std::string out;
  json::JsonWriter w(out, /*pretty=*/false);
  w.begin_object();
  w.key("connected_peers");
  w.u64(connected_peers);
  w.key("active_scouts");
  w.u64(active_scouts);
  w.key("global_tflops");
  w.f32(global_tflops);
  w.key("sampled_at_ms");
  w.u128(sampled_at_ms);
  w.end_object();
  return out;
}

float global_tflops(uint64_t connected_peers, uint32_t capacity, uint32_t load) {
  // The load is divided by this below, so a capacity of 0 must become 1 first.
  const float cap = static_cast<float>(capacity == 0 ? 1u : capacity);
  const float peers = static_cast<float>(connected_peers == 0 ? 1u : connected_peers);
  const float base = (peers * cap) / 120.0f;
  // Capping the ratio at 1.5 holds the factor to 1.3.
  const float ratio = std::min(static_cast<float>(load) / cap, 1.5f);
  const float factor = ratio * 0.2f + 1.0f;
  // Scaling by 100 before rounding keeps two decimals: 0.8333 becomes 83.33, then 83, then 0.83.
  const float raw = factor * base * 100.0f;
  return std::round(raw) / 100.0f;
}

TelemetrySnapshot snapshot_from_reading(const TelemetryReading& r) {
  return {r.connected_peers, r.active_scouts, global_tflops(r.connected_peers, r.capacity, r.load), r.sampled_at_ms};
}

}  // namespace kovra::telemetry
