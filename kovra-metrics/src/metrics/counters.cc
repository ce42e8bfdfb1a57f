/*
 * Copies the live atomic counters into a plain MetricsSnapshot that can be compared and rendered
 * while other threads keep raising them.
 */
#include "metrics/counters.h"

namespace kovra::metrics {

MetricsSnapshot MetricsCounters::snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  MetricsSnapshot s;
  // Each counter needs its own line here: one added to both structs but not copied would still
  // compile, and its snapshot field would stay at the default 0.
  s.tokens_processed_total = tokens_processed_total.load(r);
  s.tokens_offloaded_to_scouts_total = tokens_offloaded_to_scouts_total.load(r);
  s.verification_fallback_total = verification_fallback_total.load(r);
  s.task_failures_total = task_failures_total.load(r);
  s.signature_verification_failures_total = signature_verification_failures_total.load(r);
  s.node_identity_auth_failures_total = node_identity_auth_failures_total.load(r);
  s.scout_dropoff_total = scout_dropoff_total.load(r);
  s.pow_challenges_issued_total = pow_challenges_issued_total.load(r);
  s.pow_challenges_failed_total = pow_challenges_failed_total.load(r);
  s.private_route_total = private_route_total.load(r);
  s.prompt_replay_total = prompt_replay_total.load(r);
  s.fallback_invocations_total = fallback_invocations_total.load(r);
  return s;
}

}  // namespace kovra::metrics
