#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "metrics/metric_report.h"
#include "metrics/retention.h"

struct sqlite3;
struct sqlite3_stmt;

// Metric reports in an SQLite file. Everything here blocks: run it on a
// blocking pool, never on an event-loop thread.
namespace kovra::metrics {

// One connection: read-write, created when missing, "file:" URIs accepted,
// no per-connection mutex (one user at a time), extended result codes, busy
// timeout 5000 ms. Closed on destruction.
class SqliteConnection {
 public:
  static Result<SqliteConnection> open(const std::string& path);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Prepares and steps each statement of `sql` in turn.
  Status execute_batch(std::string_view sql);
  // Inserts one row with the store's insert statement and bound parameters,
  // then trims to `retention`, all in one write transaction: a failure
  // leaves the table as it was. A record check_storable refuses writes
  // nothing.
  Status insert_report(const MetricReportRecord& record, const MetricsRetention& retention = {});

  sqlite3* handle() { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  Error last_error() const;
  Status insert_row(const MetricReportRecord& record);
  Status trim(const MetricReportRecord& record, const MetricsRetention& retention);
  // Prepares `sql`, lets `bind` set its parameters (false: a bind failed)
  // and steps it once; a statement that yields a row is an error.
  Status run_once(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind);

  sqlite3* db_ = nullptr;
};

// Creates the table and its indexes when missing, on a fresh connection.
Status init_sqlite_metrics_store(const std::string& path);

// Inserts one report on a fresh connection, closed before returning.
Status insert_sqlite_metric_report(const std::string& path, const MetricReportRecord& record,
                                   const MetricsRetention& retention = {});

// True for paths whose database lives only as long as its connection
// (empty, ":memory:", "file::memory:..."): reports would vanish.
bool sqlite_path_is_transient(const std::string& path);

}  // namespace kovra::metrics
