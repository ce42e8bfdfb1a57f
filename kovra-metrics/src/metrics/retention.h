#pragma once

#include <cstdint>
#include <limits>

// How many metric reports the store keeps. Nothing in the node reads the
// table back, so it is a rolling window of the newest reports: without a
// bound one key could fill the disk with reports (a body may be 2 MiB).
namespace kovra::metrics {

struct MetricsRetention {
  // Rows of one node_pubkey: the last 2.8 hours of a node reporting at the
  // default 10 s heartbeat (33 minutes at the fastest, 2 s). Every insert
  // trims its own node's rows to this many, oldest (lowest id) first, in
  // the insert's transaction; finding the cut walks this many index
  // entries, so the figure is also the per-insert cost.
  uint64_t max_rows_per_node = 1'000;
  // Rows in all: a hundred nodes' full windows; some 50 MB of SQLite file
  // at the longest texts a row keeps. Counting the table costs a walk over
  // it, so the global trim runs only when the new row's id is a multiple
  // of `trim_every`; between trims the table can hold up to
  // max_rows + trim_every - 1 rows.
  uint64_t max_rows = 100'000;
  uint64_t trim_every = 1'000;

  bool operator==(const MetricsRetention&) const = default;
};

// A retention figure as an SQL OFFSET, which is signed 64-bit; a figure
// past its range keeps everything, as it would if it fit.
inline int64_t clamped_offset(uint64_t count) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(count > kMax ? kMax : count);
}

// Whether the insert that made row `new_id` also runs the global trim.
// trim_every 0 or 1 trims on every insert.
inline bool due_for_global_trim(int64_t new_id, const MetricsRetention& retention) {
  if (retention.trim_every <= 1) return true;
  return new_id > 0 && static_cast<uint64_t>(new_id) % retention.trim_every == 0;
}

// Whether a transaction that made the rows `first_id` to `last_id` runs
// the global trim: when one of them is due, as if each had been its own
// insert. The trim at the end of the transaction then leaves the table at
// the bound, so the committed table never holds more than it would have
// with one insert a transaction.
inline bool due_for_global_trim(int64_t first_id, int64_t last_id, const MetricsRetention& retention) {
  if (retention.trim_every <= 1) return true;
  if (last_id <= 0 || last_id < first_id) return false;
  const auto every = static_cast<int64_t>(retention.trim_every > static_cast<uint64_t>(INT64_MAX)
                                              ? static_cast<uint64_t>(INT64_MAX)
                                              : retention.trim_every);
  const int64_t before = first_id > 0 ? first_id - 1 : 0;
  return last_id / every > before / every;
}

}  // namespace kovra::metrics
