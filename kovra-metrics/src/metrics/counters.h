#pragma once

#include <atomic>
#include <cstdint>

// The node's process-wide event counters. Every raise is one relaxed atomic
// add on the shared record; nothing is persisted, so each starts at 0.
namespace kovra::metrics {

// The twelve counters as plain numbers, same order and names.
struct MetricsSnapshot {
  uint64_t tokens_processed_total = 0;
  uint64_t tokens_offloaded_to_scouts_total = 0;
  uint64_t verification_fallback_total = 0;
  uint64_t task_failures_total = 0;
  uint64_t signature_verification_failures_total = 0;
  uint64_t node_identity_auth_failures_total = 0;
  uint64_t scout_dropoff_total = 0;
  uint64_t pow_challenges_issued_total = 0;
  uint64_t pow_challenges_failed_total = 0;
  uint64_t private_route_total = 0;
  uint64_t prompt_replay_total = 0;
  uint64_t fallback_invocations_total = 0;

  bool operator==(const MetricsSnapshot&) const = default;
};

struct MetricsCounters {
  std::atomic<uint64_t> tokens_processed_total{0};
  std::atomic<uint64_t> tokens_offloaded_to_scouts_total{0};
  std::atomic<uint64_t> verification_fallback_total{0};
  std::atomic<uint64_t> task_failures_total{0};
  std::atomic<uint64_t> signature_verification_failures_total{0};
  std::atomic<uint64_t> node_identity_auth_failures_total{0};
  // Declared and exported, but nothing in the node raises these yet.
  std::atomic<uint64_t> scout_dropoff_total{0};
  std::atomic<uint64_t> pow_challenges_issued_total{0};
  std::atomic<uint64_t> pow_challenges_failed_total{0};
  std::atomic<uint64_t> private_route_total{0};
  std::atomic<uint64_t> prompt_replay_total{0};
  std::atomic<uint64_t> fallback_invocations_total{0};

  // Loads the counters one after another: the result need not be one
  // consistent instant.
  MetricsSnapshot snapshot() const;
};

// Adds `n` to a counter without any lock or ordering.
inline void raise(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace kovra::metrics
