// Inserts per second into the metric report store: a new connection per
// report (what the node does) against one kept connection, for SQLite and
// for a PostgreSQL server started for this run on 127.0.0.1. The "AtNodeBound"
// cases start with the node already holding its full retention of rows, so
// every insert also walks its index and deletes its oldest row.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "metrics/persistence.h"
#include "metrics/postgres_store.h"
#include "metrics/scratch_postgres.h"
#include "metrics/sqlite_store.h"

namespace {

using namespace kovra::metrics;

std::string g_sqlite_path;
std::optional<ScratchPostgres> g_postgres;

MetricReportRecord report(char key = 'a') {
  return {std::string(64, key), "kovra", 3, 42, 3600, static_cast<kovra::u128>(1734230000123ull)};
}

// Rows of node 'b' up to the default per-node bound, in one statement.
std::string fill_node_b(std::string_view numbers) {
  return "INSERT INTO node_metrics_reports (node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, "
         "timestamp_ms) SELECT '" + std::string(64, 'b') + "', 'kovra', 3, 42, 3600, '1734230000123' FROM " +
         std::string(numbers);
}

const std::string kBound = std::to_string(MetricsRetention{}.max_rows_per_node);

void BM_SqliteNewConnectionPerReport(benchmark::State& state) {
  const MetricsBackend backend = MetricsBackend::sqlite(g_sqlite_path);
  for (auto _ : state) {
    if (!persist_metric_report_blocking(backend, report()).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteKeptConnection(benchmark::State& state) {
  auto conn = SqliteConnection::open(g_sqlite_path);
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    if (!conn->insert_report(report()).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresNewConnectionPerReport(benchmark::State& state) {
  if (!g_postgres) return state.SkipWithError("PostgreSQL is not available");
  const MetricsBackend backend = MetricsBackend::postgres(g_postgres->url());
  for (auto _ : state) {
    if (!persist_metric_report_blocking(backend, report()).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresKeptConnection(benchmark::State& state) {
  if (!g_postgres) return state.SkipWithError("PostgreSQL is not available");
  auto conn = PgConnection::open(g_postgres->url());
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    if (!conn->insert_report(report()).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteKeptConnectionAtNodeBound(benchmark::State& state) {
  auto conn = SqliteConnection::open(g_sqlite_path);
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  const std::string numbers = "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + kBound +
                              ") SELECT i FROM n)";
  if (!conn->execute_batch(fill_node_b(numbers)).ok()) return state.SkipWithError("fill failed");
  for (auto _ : state) {
    if (!conn->insert_report(report('b')).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostgresKeptConnectionAtNodeBound(benchmark::State& state) {
  if (!g_postgres) return state.SkipWithError("PostgreSQL is not available");
  auto conn = PgConnection::open(g_postgres->url());
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  if (!conn->execute_batch(fill_node_b("generate_series(1, " + kBound + ")")).ok()) {
    return state.SkipWithError("fill failed");
  }
  for (auto _ : state) {
    if (!conn->insert_report(report('b')).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SqliteNewConnectionPerReport)->UseRealTime();
BENCHMARK(BM_SqliteKeptConnection)->UseRealTime();
BENCHMARK(BM_PostgresNewConnectionPerReport)->UseRealTime();
BENCHMARK(BM_PostgresKeptConnection)->UseRealTime();
BENCHMARK(BM_SqliteKeptConnectionAtNodeBound)->UseRealTime();
BENCHMARK(BM_PostgresKeptConnectionAtNodeBound)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/kovra-bench-sqlite-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_sqlite_path = std::string(dir) + "/metrics.db";
  if (!init_sqlite_metrics_store(g_sqlite_path).ok()) return 1;

  auto pg = ScratchPostgres::start(30);
  if (pg.ok()) {
    g_postgres.emplace(std::move(pg.value()));
    if (!init_postgres_metrics_store(g_postgres->url()).ok()) g_postgres.reset();
  } else {
    std::fprintf(stderr, "PostgreSQL benchmarks skipped: %s\n", pg.error().message().c_str());
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_postgres.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
