/*
 * Turns single observations into threshold alerts. Each record call reads the clock, passes the
 * observation to one detector and stores the alert, if there is one, in a bounded deque. A
 * detector adds the observation, drops entries that no longer belong, stays silent below a minimum
 * count and then tests its statistic with a strict greater-than. Rate and latency are tested
 * against a baseline the detector itself moves, signature failures against a fixed share. Nothing
 * suppresses repeats: while the condition holds, each further observation raises another alert.
 */
#include "metrics/alerts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/clock.h"

namespace kovra::metrics {
namespace {

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// std::round takes halves away from zero, so 2.5 prints as 3; "%.0f" alone would normally round it
// to the even 2.
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::round(v));
  return buf;
}

// The times are unsigned, so a plain subtraction would wrap for a clock below the window length; 0
// expires nothing instead.
u128 window_cutoff(u128 now, u128 window_ms) { return now < window_ms ? 0 : now - window_ms; }

// A baseline of 0 means none is learned yet and takes the statistic whole. Otherwise 5% is blended
// in: baseline 50 and statistic 250 give 60.
double moving_baseline(double baseline, double statistic) {
  return baseline > 0.0 ? 0.05 * statistic + 0.95 * baseline : statistic;
}

}  // namespace

std::string_view alert_kind_json_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::DDoS: return "d_do_s";
    case AlertKind::LatencySpike: return "latency_spike";
    case AlertKind::SignatureFailureRate: return "signature_failure_rate";
    case AlertKind::SybilSuspected: return "sybil_suspected";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind is left out.
  return "";
}

std::string_view alert_kind_log_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::DDoS: return "DDoS";
    case AlertKind::LatencySpike: return "LatencySpike";
    case AlertKind::SignatureFailureRate: return "SignatureFailureRate";
    case AlertKind::SybilSuspected: return "SybilSuspected";
  }
  return "";
}

std::string_view alert_severity_json_name(AlertSeverity severity) {
  // Whatever is not Warning reads as critical, so a new severity needs a change here and in the
  // log name.
  return severity == AlertSeverity::Warning ? "warning" : "critical";
}

std::string_view alert_severity_log_name(AlertSeverity severity) {
  return severity == AlertSeverity::Warning ? "Warning" : "Critical";
}

std::optional<Alert> RequestRateDetector::observe(u128 now) {
  timestamps.push_back(now);
  const u128 cutoff = window_cutoff(now, window_ms);
  while (!timestamps.empty() && timestamps.front() < cutoff) timestamps.pop_front();

  const std::size_t count = timestamps.size();
  // Divides by the full window even when the requests span less of it: 200 requests in the first
  // 10 of 30 seconds count as 6.7 rps, not 20.
  const double rate = static_cast<double>(count) / (static_cast<double>(window_ms) / 1000.0);
  // The baseline moves once a whole window has passed since it last moved,
  // also while too few requests are held to judge.
  if (!baseline_moved_at_ms) {
    baseline_moved_at_ms = now;
  } else if (now >= *baseline_moved_at_ms && now - *baseline_moved_at_ms >= window_ms) {
    // Moves before the threshold is computed, so the request that moves the baseline is judged
    // against the new value. The `now >=` guard above keeps a clock that stepped back from
    // wrapping the difference.
    baseline_rps = moving_baseline(baseline_rps, rate);
    baseline_moved_at_ms = now;
  }
  if (count < min_requests) return std::nullopt;

  const double threshold = baseline_rps * spike_factor;
  // At a baseline of 1 rps and the default settings, 300 held requests equal the threshold of 10
  // and stay quiet; the 301st fires. The second test silences the learning phase, when the
  // threshold is 0.
  if (!(rate > threshold && threshold > 0.0)) return std::nullopt;
  return Alert{AlertKind::DDoS, AlertSeverity::Critical,
               "Request rate " + one_decimal(rate) + " rps exceeds " + one_decimal(spike_factor) +
                   "x baseline (" + one_decimal(baseline_rps) + " rps)",
               now, rate, threshold};
}

std::optional<Alert> LatencySpikeDetector::observe(uint64_t latency_ms, u128 now) {
  samples.push_back(latency_ms);
  while (samples.size() > max_samples) samples.pop_front();
  if (samples.size() < min_samples) return std::nullopt;

  // Every signed report and draft brings a sample, thousands a second in
  // a flood, under the node's one alerts lock: only the one rank is
  // needed, so it is selected (linear) in a kept buffer, not sorted out
  // of a new one.
  ranked.assign(samples.begin(), samples.end());
  const double n = static_cast<double>(ranked.size());
  // Nearest-rank p95 as a zero-based index: 30 samples give ceil(28.5) - 1 = 28, the 29th
  // smallest.
  const auto index = static_cast<std::size_t>(std::max(std::min(std::ceil(0.95 * n), n) - 1.0, 0.0));
  // Only the element at `index` is in its sorted place afterwards; the rest of `ranked` has no
  // full order. `samples` keeps arrival order, which eviction relies on.
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(index), ranked.end());
  const double p95 = static_cast<double>(ranked[index]);

  // The baseline moves on every judged sample and before the test, so a spike lifts its own
  // threshold. From a baseline of 50 the p95 must pass about 168, not 150, and a lasting spike
  // falls silent once the baseline exceeds a third of it.
  baseline_p95_ms = moving_baseline(baseline_p95_ms, p95);
  const double threshold = spike_factor * baseline_p95_ms;
  if (!(p95 > threshold && threshold > 0.0)) return std::nullopt;
  return Alert{AlertKind::LatencySpike, AlertSeverity::Warning,
               "p95 latency " + whole(p95) + "ms exceeds " + one_decimal(spike_factor) +
                   "x baseline (" + whole(baseline_p95_ms) + "ms)",
               now, p95, threshold};
}

std::optional<Alert> SignatureFailureDetector::observe(bool ok, u128 now) {
  // Checks with the same time as the newest entry share it; the counts start at 0 because the
  // lines below add this check.
  if (events.empty() || events.back().at_ms != now) events.push_back({now, 0, 0});
  ++events.back().checks;
  ++checks_held;
  if (!ok) {
    ++events.back().failures;
    ++failures_held;
  }
  const u128 cutoff = window_cutoff(now, window_ms);
  // The held sums must shrink by exactly what each dropped entry contributed, or the rate drifts
  // for good.
  while (!events.empty() && events.front().at_ms < cutoff) {
    checks_held -= events.front().checks;
    failures_held -= events.front().failures;
    events.pop_front();
  }

  const std::size_t total = checks_held;
  if (total < min_events) return std::nullopt;
  const std::size_t failures = failures_held;
  const double rate = static_cast<double>(failures) / static_cast<double>(total);
  if (!(rate > max_failure_rate)) return std::nullopt;
  return Alert{AlertKind::SignatureFailureRate, AlertSeverity::Critical,
               "Signature failure rate " + one_decimal(rate * 100.0) + "% exceeds " +
                   one_decimal(max_failure_rate * 100.0) + "% threshold (" + std::to_string(failures) +
                   " failures in " + std::to_string(total) + " events)",
               now, rate, max_failure_rate};
}

AlertManager::AlertManager() : AlertManager(Clock(&now_ms)) {}

// An empty Clock is accepted here but throws std::bad_function_call on the first record call.
AlertManager::AlertManager(Clock clock) : clock_(std::move(clock)) {}

const Alert* AlertManager::record_request() { return store(request_rate.observe(clock_())); }

const Alert* AlertManager::record_latency(uint64_t latency_ms) {
  // The clock is read only when the detector will stamp an alert; reading it
  // always is harmless and keeps the detector free of clocks.
  return store(latency.observe(latency_ms, clock_()));
}

const Alert* AlertManager::record_signature_check(bool ok) { return store(signature.observe(ok, clock_())); }

void AlertManager::push_alert(Alert alert) {
  while (!alerts_.empty() && alerts_.size() >= max_alerts) alerts_.pop_front();
  // Room is made before the push, so the new alert is never the one dropped, and a lowered
  // max_alerts takes effect here.
  alerts_.push_back(std::move(alert));
}

const Alert* AlertManager::store(std::optional<Alert> alert) {
  if (!alert) return nullptr;
  push_alert(std::move(*alert));
  // Points at the stored element, not at the moved-from argument.
  return &alerts_.back();
}

}  // namespace kovra::metrics
