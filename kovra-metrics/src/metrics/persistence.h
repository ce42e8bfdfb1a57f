#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "metrics/backend.h"
#include "metrics/metric_report.h"
#include "runtime/blocking_pool.h"

// The store of signed metric reports: table node_metrics_reports in SQLite
// or PostgreSQL, or nowhere. Every call here opens its own connection, runs
// its statements and closes it; nothing is kept open between calls. The
// node's route does not insert through these: it hands its rows to the one
// MetricReportWriter (report_writer.h), which batches them.
namespace kovra::metrics {

// Blocking forms: call them only from a blocking-pool thread.
// Creates the table and its indexes when missing; an older file gains the
// retention index and keeps its rows. Disabled succeeds at once.
Status init_metrics_store_blocking(const MetricsBackend& backend);
// Inserts one row and trims the table to the backend's retention, oldest
// rows first, in one transaction. A report whose node_pubkey or role is
// longer than a row keeps is refused with an error. Disabled succeeds at
// once.
Status persist_metric_report_blocking(const MetricsBackend& backend, const MetricReportRecord& record);

// Asynchronous forms: the database work runs on `pool` and the caller
// resumes on its own executor. Errors carry the database's own text; a job
// that throws becomes "blocking task failed: <what>". `pool` must outlive
// the call.
// An SQLite path that keeps no file (empty, ":memory:") logs a warning at
// start-up: such a store accepts nothing.
boost::asio::awaitable<Status> init_metrics_store(MetricsBackend backend, runtime::BlockingPool& pool);
boost::asio::awaitable<Status> persist_metric_report(MetricsBackend backend, MetricReportRecord record,
                                                     runtime::BlockingPool& pool);

// What the metrics-report route does with a report: persist it and, when
// that fails, log WARN "failed to persist metric report" (target
// kovra_daemon, field `e`). The route answers success either way.
boost::asio::awaitable<void> persist_metric_report_or_warn(MetricsBackend backend, MetricReportRecord record,
                                                           runtime::BlockingPool& pool);

}  // namespace kovra::metrics
