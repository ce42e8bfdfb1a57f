#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/int128.h"

namespace kovra::telemetry {

// One frame of the telemetry stream.
struct TelemetrySnapshot {
  uint64_t connected_peers = 0;
  uint64_t active_scouts = 0;  // connected peers whose identity is verified
  float global_tflops = 0.0f;  // estimated compute of the reachable network
  u128 sampled_at_ms = 0;

  // One compact JSON object, keys in declaration order; the float in its
  // shortest form (a whole value keeps ".0", non-finite is null).
  Result<std::string> serialize_json() const;

  bool operator==(const TelemetrySnapshot&) const = default;
};

// What a snapshot reads of the node's shared state, taken together under
// the peer map's lock.
struct TelemetryReading {
  uint64_t connected_peers = 0;
  uint64_t active_scouts = 0;
  uint32_t capacity = 0;
  uint32_t load = 0;
  u128 sampled_at_ms = 0;
};

// The network's estimated compute in 32-bit floats, rounded to two
// decimals: no peers count as one, a capacity of 0 as 1, and the load
// factor grows with load / capacity up to 1.5.
float global_tflops(uint64_t connected_peers, uint32_t capacity, uint32_t load);

TelemetrySnapshot snapshot_from_reading(const TelemetryReading& reading);

}  // namespace kovra::telemetry
