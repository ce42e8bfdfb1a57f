#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/int128.h"

namespace kovra::metrics {

// One signed metric report in the form the store writes it.
struct MetricReportRecord {
  std::string node_pubkey;
  std::string role;  // as reported; only its length is checked
  uint64_t queue_depth = 0;
  uint64_t node_latency_ms = 0;
  uint64_t uptime_seconds = 0;
  u128 timestamp_ms = 0;  // the report's own, or the receiver's clock
};

// The longest texts a row keeps. The route admits a report only when
// node_pubkey is its signer's key (64 hex digits); honest roles are "gateway",
// "kovra" and "scout". These figures bound what one row can weigh.
inline constexpr std::size_t kMaxStoredNodePubkeyBytes = 128;
inline constexpr std::size_t kMaxStoredRoleBytes = 64;

// Refuses a record whose node_pubkey or role is longer than a row keeps,
// e.g. "metric report role is 70 bytes, more than the 64 a stored row keeps".
Status check_storable(const MetricReportRecord& record);

// The three counters go into signed 64-bit columns with the same bits:
// 2^64 - 1 is stored as -1.
inline int64_t as_stored_i64(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace kovra::metrics
