// Inserts per second into the metric report store: a new connection per
// report (what the node did) against one kept connection, for SQLite and
// for a PostgreSQL server started for this run on 127.0.0.1. The "AtNodeBound"
// cases start with the node already holding its full retention of rows, so
// every insert also walks its index and deletes its oldest row.
//
// The "ThirtyTwoSenders" cases are what a flood of signed reports does: 32
// threads, each its own node key already at the per-key bound, send at
// once, either through the one writer the node now uses or each report on
// its own connection as before (on a rollback-journal file, as the files of
// older builds were). They report the rows lost, reports per second and the
// bytes written per report: for SQLite this process's write_bytes from
// /proc/self/io, the final checkpoint included (so run it on a real disk,
// not tmpfs); for PostgreSQL the server's WAL bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <libpq-fe.h>

#include "metrics/persistence.h"
#include "metrics/postgres_store.h"
#include "metrics/report_writer.h"
#include "metrics/scratch_postgres.h"
#include "metrics/sqlite_store.h"

namespace {

using namespace kovra::metrics;
using kovra::Status;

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

constexpr int kSenders = 32;

// Bytes this process has caused to be written to storage.
uint64_t process_write_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

// Fills each sender's key to the per-key bound, so every report trims.
Status fill_senders(const std::function<Status(std::string_view)>& run, std::string_view numbers) {
  for (int i = 0; i < kSenders; ++i) {
    const std::string key(64, static_cast<char>('A' + i));
    std::string sql = fill_node_b(numbers);
    sql.replace(sql.find(std::string(64, 'b')), 64, key);
    if (Status s = run(sql); !s) return s;
  }
  return kovra::ok_status();
}

MetricReportRecord sender_report(int sender, uint64_t seq) {
  MetricReportRecord r = report(static_cast<char>('A' + sender));
  r.queue_depth = seq;
  return r;
}

struct Flood {
  uint64_t lost = 0;  // reports whose store call failed
  double seconds = 0;
};

// kSenders threads, `each` reports apiece, through the writer.
Flood flood_through_writer(MetricReportWriter& writer, uint64_t each) {
  std::atomic<uint64_t> refused{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      boost::asio::io_context loop;
      auto job = [&]() -> boost::asio::awaitable<void> {
        for (uint64_t seq = 0; seq < each; ++seq) {
          if (!(co_await writer.submit(sender_report(i, seq))).ok()) ++refused;
        }
      };
      auto done = boost::asio::co_spawn(loop, job(), boost::asio::use_future);
      loop.run();
      done.get();
    });
  }
  for (auto& t : threads) t.join();
  writer.flush_blocking();
  Flood f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.lost = refused + writer.counts().failed;
  return f;
}

// kSenders threads, `each` reports apiece, each report on its own connection.
Flood flood_connection_per_report(const MetricsBackend& backend, uint64_t each) {
  std::atomic<uint64_t> lost{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      for (uint64_t seq = 0; seq < each; ++seq) {
        if (!persist_metric_report_blocking(backend, sender_report(i, seq)).ok()) ++lost;
      }
    });
  }
  for (auto& t : threads) t.join();
  Flood f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.lost = lost;
  return f;
}

void report_flood(benchmark::State& state, const Flood& f, uint64_t reports, uint64_t bytes) {
  state.counters["reports"] = static_cast<double>(reports);
  state.counters["lost"] = static_cast<double>(f.lost);
  state.counters["reports_per_s"] = static_cast<double>(reports) / f.seconds;
  state.counters["bytes_per_report"] = static_cast<double>(bytes) / static_cast<double>(reports);
}

// A fresh SQLite file beside the shared one, its senders at the bound.
std::optional<std::string> fresh_sqlite(benchmark::State& state, const char* name, bool rollback_journal) {
  const std::string path = std::filesystem::path(g_sqlite_path).parent_path() / name;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
  if (!init_sqlite_metrics_store(path).ok()) {
    state.SkipWithError("init failed");
    return std::nullopt;
  }
  auto conn = SqliteConnection::open(path);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return std::nullopt;
  }
  if (rollback_journal && !conn->execute_batch("PRAGMA journal_mode = DELETE").ok()) {
    state.SkipWithError("journal mode");
    return std::nullopt;
  }
  const std::string numbers = "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + kBound +
                              ") SELECT i FROM n)";
  if (!fill_senders([&](std::string_view sql) { return conn->execute_batch(sql); }, numbers).ok()) {
    state.SkipWithError("fill failed");
    return std::nullopt;
  }
  (void)conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

void BM_SqliteWriterThirtyTwoSenders(benchmark::State& state) {
  const auto path = fresh_sqlite(state, "writer.db", false);
  if (!path) return;
  const uint64_t each = 2'000;
  const uint64_t bytes0 = process_write_bytes();
  Flood f;
  for (auto _ : state) {
    auto writer = MetricReportWriter::start(MetricsBackend::sqlite(*path));
    f = flood_through_writer(*writer, each);
  }
  // What the writer's commits left in the -wal file reaches the database
  // file at a later checkpoint: count it here.
  auto conn = SqliteConnection::open(*path);
  if (conn) (void)conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  report_flood(state, f, each * kSenders, process_write_bytes() - bytes0);
}

void BM_SqliteConnectionPerReportThirtyTwoSenders(benchmark::State& state) {
  const auto path = fresh_sqlite(state, "per-report.db", true);
  if (!path) return;
  const uint64_t each = 100;
  const uint64_t bytes0 = process_write_bytes();
  Flood f;
  for (auto _ : state) f = flood_connection_per_report(MetricsBackend::sqlite(*path), each);
  report_flood(state, f, each * kSenders, process_write_bytes() - bytes0);
}

// WAL bytes the server has generated so far.
uint64_t postgres_wal_bytes() {
  PGconn* c = PQconnectdb(g_postgres->url().c_str());
  PGresult* r = PQexec(c, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint");
  const uint64_t bytes = PQresultStatus(r) == PGRES_TUPLES_OK ? std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
  PQclear(r);
  PQfinish(c);
  return bytes;
}

bool fresh_postgres(benchmark::State& state) {
  auto conn = PgConnection::open(g_postgres->url());
  if (!conn || !conn->execute_batch("DROP TABLE IF EXISTS node_metrics_reports").ok() ||
      !init_postgres_metrics_store(g_postgres->url()).ok() ||
      !fill_senders([&](std::string_view sql) { return conn->execute_batch(sql); },
                    "generate_series(1, " + kBound + ")")
           .ok() ||
      !conn->execute_batch("CHECKPOINT").ok()) {
    state.SkipWithError("PostgreSQL fill failed");
    return false;
  }
  return true;
}

void BM_PostgresWriterThirtyTwoSenders(benchmark::State& state) {
  if (!g_postgres) return state.SkipWithError("PostgreSQL is not available");
  if (!fresh_postgres(state)) return;
  const uint64_t each = 1'000;
  const uint64_t wal0 = postgres_wal_bytes();
  Flood f;
  for (auto _ : state) {
    auto writer = MetricReportWriter::start(MetricsBackend::postgres(g_postgres->url()));
    f = flood_through_writer(*writer, each);
  }
  report_flood(state, f, each * kSenders, postgres_wal_bytes() - wal0);
}

void BM_PostgresConnectionPerReportThirtyTwoSenders(benchmark::State& state) {
  if (!g_postgres) return state.SkipWithError("PostgreSQL is not available");
  if (!fresh_postgres(state)) return;
  const uint64_t each = 100;
  const uint64_t wal0 = postgres_wal_bytes();
  Flood f;
  for (auto _ : state) f = flood_connection_per_report(MetricsBackend::postgres(g_postgres->url()), each);
  report_flood(state, f, each * kSenders, postgres_wal_bytes() - wal0);
}

BENCHMARK(BM_SqliteNewConnectionPerReport)->UseRealTime();
BENCHMARK(BM_SqliteKeptConnection)->UseRealTime();
BENCHMARK(BM_PostgresNewConnectionPerReport)->UseRealTime();
BENCHMARK(BM_PostgresKeptConnection)->UseRealTime();
BENCHMARK(BM_SqliteKeptConnectionAtNodeBound)->UseRealTime();
BENCHMARK(BM_PostgresKeptConnectionAtNodeBound)->UseRealTime();
BENCHMARK(BM_SqliteWriterThirtyTwoSenders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteConnectionPerReportThirtyTwoSenders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresWriterThirtyTwoSenders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresConnectionPerReportThirtyTwoSenders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
