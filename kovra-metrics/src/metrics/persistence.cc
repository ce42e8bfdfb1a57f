#include "metrics/persistence.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/log.h"
#include "metrics/postgres_store.h"
#include "metrics/sqlite_store.h"

namespace kovra::metrics {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kLogTarget = "kovra_metrics::metrics::persistence";

// The blocking jobs are named coroutines taking their inputs by value:
// closures with captures passed into coroutines trip GCC 12's coroutine
// frame copies.
asio::awaitable<Status> init_job(MetricsBackend backend) { co_return init_metrics_store_blocking(backend); }

asio::awaitable<Status> insert_job(MetricsBackend backend, MetricReportRecord record) {
  co_return persist_metric_report_blocking(backend, record);
}

// Runs `job` on the blocking executor and resumes the caller on its own.
asio::awaitable<Status> run_blocking(asio::any_io_executor blocking, asio::awaitable<Status> job) {
  try {
    co_return co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Error(std::string("blocking job failed: ") + e.what());
  }
}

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
    return insert_postgres_metric_report(pg->url, record);
  }
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend.store)) {
    return insert_sqlite_metric_report(lite->path, record);
  }
  return ok_status();
}

asio::awaitable<Status> init_metrics_store(MetricsBackend backend, asio::any_io_executor blocking) {
  if (std::holds_alternative<MetricsBackend::Disabled>(backend.store)) co_return ok_status();
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend.store)) {
    if (sqlite_path_is_transient(lite->path)) {
      // Every connection to such a path gets a private database that
      // vanishes when it closes, so no report would ever be kept.
      log::warn(kLogTarget, "metrics sqlite path keeps no file; metric reports will not be stored",
                {{"path", lite->path}});
    }
  }
  co_return co_await run_blocking(blocking, init_job(std::move(backend)));
}

asio::awaitable<Status> persist_metric_report(MetricsBackend backend, MetricReportRecord record,
                                              asio::any_io_executor blocking) {
  if (std::holds_alternative<MetricsBackend::Disabled>(backend.store)) co_return ok_status();
  co_return co_await run_blocking(blocking, insert_job(std::move(backend), std::move(record)));
}

asio::awaitable<void> persist_metric_report_or_warn(MetricsBackend backend, MetricReportRecord record,
                                                    asio::any_io_executor blocking) {
  Status stored = co_await persist_metric_report(std::move(backend), std::move(record), blocking);
  if (!stored) log::warn("kovra_daemon", "failed to persist metric report", {{"e", stored.error().message()}});
}

}  // namespace kovra::metrics
