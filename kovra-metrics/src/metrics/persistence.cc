/*
 * Sends each metric-report call to PostgreSQL, SQLite or nowhere, according to the alternative
 * held in backend.store. The blocking functions make that choice and wait for the database; the
 * coroutines answer a disabled backend themselves and otherwise run the matching blocking function
 * on the pool. A failure travels back as a Status until persist_metric_report_or_warn turns it
 * into a log line.
 */
#include "metrics/persistence.h"

#include "core/log.h"
#include "metrics/postgres_store.h"
#include "metrics/sqlite_store.h"

namespace kovra::metrics {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kLogTarget = "kovra_metrics::metrics::persistence";

}  // namespace

Status init_metrics_store_blocking(const MetricsBackend& backend) {
  if (const auto* pg = std::get_if<MetricsBackend::Postgres>(&backend.store)) {
    return init_postgres_metrics_store(pg->url);
  }
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend.store)) {
    return init_sqlite_metrics_store(lite->path);
  }
  return ok_status();
}

Status persist_metric_report_blocking(const MetricsBackend& backend, const MetricReportRecord& record) {
  if (const auto* pg = std::get_if<MetricsBackend::Postgres>(&backend.store)) {
    return insert_postgres_metric_report(pg->url, record, backend.retention);
  }
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend.store)) {
    return insert_sqlite_metric_report(lite->path, record, backend.retention);
  }
  return ok_status();
}

// The backend is taken by value so that the coroutine frame owns it: a caller's temporary may be
// gone by the time the pool job runs.
asio::awaitable<Status> init_metrics_store(MetricsBackend backend, runtime::BlockingPool& pool) {
  // Answered without queueing a pool job.
  if (std::holds_alternative<MetricsBackend::Disabled>(backend.store)) co_return ok_status();
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend.store)) {
    // Only a warning: initialisation still runs below and its Status is what the caller gets.
    if (sqlite_path_is_transient(lite->path)) {
      // Every connection to such a path gets a private database that
      // vanishes when it closes, so no report would ever be kept.
      log::warn(kLogTarget, "metrics sqlite path keeps no file; metric reports will not be stored",
                {{"path", lite->path}});
    }
  }
  // The job borrows from this frame, which outlives it.
  co_return co_await pool.run([&backend] { return init_metrics_store_blocking(backend); });
}

asio::awaitable<Status> persist_metric_report(MetricsBackend backend, MetricReportRecord record,
                                              runtime::BlockingPool& pool) {
  if (std::holds_alternative<MetricsBackend::Disabled>(backend.store)) co_return ok_status();
  // Both captures refer to parameters in this frame, which stays suspended until the job has
  // finished.
  co_return co_await pool.run([&backend, &record] { return persist_metric_report_blocking(backend, record); });
}

asio::awaitable<void> persist_metric_report_or_warn(MetricsBackend backend, MetricReportRecord record,
                                                    runtime::BlockingPool& pool) {
  Status stored = co_await persist_metric_report(std::move(backend), std::move(record), pool);
  // The error ends here; the awaiting caller gets void and cannot tell that the row was lost.
  if (!stored) log::warn("kovra_daemon", "failed to persist metric report", {{"e", stored.error().message()}});
}

}  // namespace kovra::metrics
