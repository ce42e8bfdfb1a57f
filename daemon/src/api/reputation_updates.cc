#include "api/reputation_updates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "network/reputation_saves.h"
#include "runtime/blocking_pool.h"

namespace kovra::api {
namespace {

constexpr double kNewIdentityScore = 0.8;
constexpr double kNewHardwareScore = 0.7;

// The record of `key`, created with the start scores when new.
network::NodeReputation& record_of(network::ReputationStore& store, const std::string& key) {
  bool is_new = store.find(key) == nullptr;
  network::NodeReputation& r = store.update(key);
  if (is_new) {
    r = network::NodeReputation{};
    r.identity_score = kNewIdentityScore;
    r.hardware_capability_score = kNewHardwareScore;
  }
  return r;
}

uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

uint64_t whole_ms(double x) {
  double r = std::round(x);  // halves away from zero
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (!(r > 0)) return 0;
  return static_cast<uint64_t>(r);
}

}  // namespace

void log_alert_triggered(const metrics::Alert& alert) {
  log::warn("kovra_daemon", "alert triggered",
            {{"kind", metrics::alert_kind_log_name(alert.kind)},
             {"severity", metrics::alert_severity_log_name(alert.severity)},
             {"value", alert.value},
             {"threshold", alert.threshold},
             {"message", alert.message}});
}

boost::asio::awaitable<void> save_reputation_snapshot(std::shared_ptr<network::ReputationFile> file,
                                                      network::ReputationSnapshot snapshot) {
  // Named, not a temporary: GCC 12 destroys a capturing lambda temporary
  // inside a co_await expression twice.
  auto write_file = [file, snap = std::move(snapshot)] { return file->save(snap); };
  // The outcome is dropped on purpose: memory stays authoritative.
  Status saved = co_await runtime::blocking_pool().run(std::move(write_file));
  (void)saved;
}

std::shared_ptr<runtime::WriteBehind> reputation_write_behind(const AppState& state, runtime::WritePace pace,
                                                              boost::asio::any_io_executor home) {
  return network::reputation_saves(state.reputation, state.reputation_file, pace, std::move(home));
}

std::shared_ptr<runtime::WriteBehind> reputation_write_behind(const AppState& state, std::chrono::milliseconds gap) {
  return reputation_write_behind(state, runtime::WritePace{gap, 0});
}

boost::asio::awaitable<void> flush_reputation(const AppState& state) { co_await state.reputation_saves->flush(); }

// The updates never wait for the store or the alerts: each is applied by
// whoever holds them, if anyone does (AsyncMutex::apply), so a flood of
// them queues no hand-overs in front of the readers of a record.
boost::asio::awaitable<void> record_reputation_failure(const AppState& state, std::string key) {
  state.reputation->apply([key = std::move(key), now = now_ms()](network::ReputationStore& store) {
    network::NodeReputation& r = record_of(store, key);
    r.failure_count = saturating_inc(r.failure_count);
    r.identity_score = std::clamp(r.identity_score - 0.02, 0.0, 1.0);
    r.last_updated_ms = now;
  });
  state.reputation_saves->changed(co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<void> record_reputation_success(const AppState& state, std::string key, double latency_ms) {
  double x = latency_ms > 0 ? latency_ms : 0.0;  // NaN too
  state.reputation->apply([key = std::move(key), x, now = now_ms()](network::ReputationStore& store) {
    network::NodeReputation& r = record_of(store, key);
    r.success_count = saturating_inc(r.success_count);
    r.avg_latency_ms = r.avg_latency_ms <= 0 ? x : 0.8 * r.avg_latency_ms + 0.2 * x;
    r.identity_score = std::clamp(r.identity_score + 0.01, 0.0, 1.0);
    r.last_updated_ms = now;
  });
  state.reputation_saves->changed(co_await boost::asio::this_coro::executor);
  state.alerts->apply([ms = whole_ms(x)](metrics::AlertManager& alerts) {
    if (const metrics::Alert* a = alerts.record_latency(ms)) log_alert_triggered(*a);
  });
}

}  // namespace kovra::api
