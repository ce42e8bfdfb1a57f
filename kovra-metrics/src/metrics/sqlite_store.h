#pragma once

#include <functional>
#include <span>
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
// timeout 5000 ms, and synchronous=NORMAL: on a file in WAL mode a commit
// then costs no sync of its own (a crash of the process loses nothing; a
// power cut may lose the last commits before a checkpoint). Closed on
// destruction.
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
  // Inserts the rows in order in one write transaction, then trims each
  // node key among them once and the table as a whole when one of the new
  // ids is due (see retention.h): no row more than inserting them one by
  // one would leave, for a fraction of the pages written. All or nothing:
  // one record check_storable refuses, or any failure, writes none.
  Status insert_reports(std::span<const MetricReportRecord> records, const MetricsRetention& retention = {});
  // True when the last failure was a lock held by another connection past
  // the busy timeout, which a later attempt may get past.
  bool last_failure_was_busy() const { return busy_; }
  // The file behind the connection ("" for a database without one).
  std::string file_name() const;

  sqlite3* handle() { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  Error last_error();
  Status write_rows(std::span<const MetricReportRecord> records, const MetricsRetention& retention);
  // Prepares `sql` once, then for each call of `bind_next` (false: no more
  // rows, or a bind failed; see `bound`) steps it once and resets it; a
  // statement that yields a row is an error.
  Status run_each(std::string_view sql, const std::function<bool(sqlite3_stmt*, bool& bound)>& bind_next);
  // Prepares `sql`, lets `bind` set its parameters (false: a bind failed)
  // and steps it once.
  Status run_once(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind);

  sqlite3* db_ = nullptr;
  bool busy_ = false;
};

// Creates the table and its indexes when missing, on a fresh connection,
// and puts the file in WAL mode (kept in the file; older builds open it as
// before). A commit then appends its pages to the -wal file instead of
// copying them to a journal and syncing twice.
Status init_sqlite_metrics_store(const std::string& path);

// Inserts one report on a fresh connection, closed before returning.
Status insert_sqlite_metric_report(const std::string& path, const MetricReportRecord& record,
                                   const MetricsRetention& retention = {});

// True for paths whose database lives only as long as its connection
// (empty, ":memory:", "file::memory:..."): reports would vanish.
bool sqlite_path_is_transient(const std::string& path);

}  // namespace kovra::metrics
