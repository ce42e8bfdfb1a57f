#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/int128.h"

// Anomaly alerts for operators: three detectors watch the work-request rate,
// the p95 of peer latencies and the share of failed signature checks, and the
// alert manager keeps the latest alerts they raise. Nothing here is persisted
// or sent to peers.
namespace kovra::metrics {

enum class AlertKind { DDoS, LatencySpike, SignatureFailureRate, SybilSuspected };
enum class AlertSeverity { Warning, Critical };

// "d_do_s", "latency_spike", ... as GET "/alerts" shows them.
std::string_view alert_kind_json_name(AlertKind kind);
// "DDoS", "LatencySpike", ... as the "alert triggered" log event shows them.
std::string_view alert_kind_log_name(AlertKind kind);
std::string_view alert_severity_json_name(AlertSeverity severity);  // "warning"
std::string_view alert_severity_log_name(AlertSeverity severity);   // "Warning"

struct Alert {
  AlertKind kind;
  AlertSeverity severity;
  std::string message;
  u128 triggered_at_ms = 0;
  double value = 0.0;      // the statistic that crossed the threshold
  double threshold = 0.0;  // the threshold it crossed

  bool operator==(const Alert&) const = default;
};

// Work requests per second over a sliding window, against a moving baseline.
// The detectors never read a clock: the caller passes the current time.
//
// The baseline moves at most once per window, not on every request: a
// flood adds one request to the window per call, and a baseline that took
// 5% of every call's rate would follow the flood too closely for the rate
// ever to pass ten times it. The first window after the first request only
// learns (baseline 0, so nothing fires); the request that ends it sets the
// baseline to the rate it sees, and each later window blends in 5%.
struct RequestRateDetector {
  std::deque<u128> timestamps;
  u128 window_ms = 30000;
  double spike_factor = 10.0;
  double baseline_rps = 0.0;
  std::size_t min_requests = 10;
  // When the baseline last moved (or learning began); none before the
  // first request.
  std::optional<u128> baseline_moved_at_ms;

  std::optional<Alert> observe(u128 now);
};

// p95 of the last samples, against a moving baseline. `now` only stamps a
// raised alert.
struct LatencySpikeDetector {
  std::deque<uint64_t> samples;
  std::size_t max_samples = 1000;
  double baseline_p95_ms = 0.0;
  double spike_factor = 3.0;
  std::size_t min_samples = 20;
  std::vector<uint64_t> ranked;  // scratch of observe(), kept between calls

  std::optional<Alert> observe(uint64_t latency_ms, u128 now);
};

// Failed share of the signature checks over a sliding window, against a
// fixed limit. Every signed request is checked, so a flood of them makes
// thousands of checks a second: the window keeps one entry per
// millisecond that saw checks (at most window_ms of them, whatever the
// rate) and the counts of what it holds, so a check costs the same however
// many the window holds (it once kept every check and counted the failures
// among them on each one: at 1,400 checks a second, a scan of 84,000).
struct SignatureFailureDetector {
  struct Millisecond {
    u128 at_ms = 0;
    std::size_t checks = 0;
    std::size_t failures = 0;
  };
  std::deque<Millisecond> events;
  std::size_t checks_held = 0;    // sums over `events`
  std::size_t failures_held = 0;
  u128 window_ms = 60000;
  double max_failure_rate = 0.05;
  std::size_t min_events = 10;

  std::optional<Alert> observe(bool ok, u128 now);
};

// The node's one alert manager. It has no lock of its own: callers hold the
// node's alerts mutex for every call, and copy a returned alert before they
// release it.
class AlertManager {
 public:
  using Clock = std::function<u128()>;

  // The clock defaults to the wall clock (now_ms).
  AlertManager();
  explicit AlertManager(Clock clock);

  // Each returns the alert just stored, or nullptr when the detector raised
  // none. The pointer is valid until the next call that stores an alert.
  const Alert* record_request();
  const Alert* record_latency(uint64_t latency_ms);
  const Alert* record_signature_check(bool ok);

  // Stores at the back of the ring, dropping the oldest beyond max_alerts.
  void push_alert(Alert alert);

  // Oldest first.
  const std::deque<Alert>& alerts() const { return alerts_; }

  RequestRateDetector request_rate;
  LatencySpikeDetector latency;
  SignatureFailureDetector signature;
  std::size_t max_alerts = 100;

 private:
  const Alert* store(std::optional<Alert> alert);

  Clock clock_;
  std::deque<Alert> alerts_;
};

}  // namespace kovra::metrics
