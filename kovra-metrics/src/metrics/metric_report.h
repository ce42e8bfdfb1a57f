#pragma once

#include <cstdint>
#include <string>

#include "core/int128.h"

namespace kovra::metrics {

// One signed metric report in the form the store writes it.
struct MetricReportRecord {
  std::string node_pubkey;
  std::string role;  // as reported; not validated
  uint64_t queue_depth = 0;
  uint64_t node_latency_ms = 0;
  uint64_t uptime_seconds = 0;
  u128 timestamp_ms = 0;  // the report's own, or the receiver's clock
};

// The three counters go into signed 64-bit columns with the same bits:
// 2^64 - 1 is stored as -1.
inline int64_t as_stored_i64(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace kovra::metrics
