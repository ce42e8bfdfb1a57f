#pragma once

#include <string>

#include "core/error.h"
#include "metrics/metric_report.h"

struct sqlite3;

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
  // Inserts one row with the store's insert statement and bound parameters.
  Status insert_report(const MetricReportRecord& record);

  sqlite3* handle() { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
};

// Creates the table and its index when missing, on a fresh connection.
Status init_sqlite_metrics_store(const std::string& path);

// Inserts one report on a fresh connection, closed before returning.
Status insert_sqlite_metric_report(const std::string& path, const MetricReportRecord& record);

// True for paths whose database lives only as long as its connection
// (empty, ":memory:", "file::memory:..."): reports would vanish.
bool sqlite_path_is_transient(const std::string& path);

}  // namespace kovra::metrics
