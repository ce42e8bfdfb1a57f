#include "metrics/sqlite_store.h"

#include <sqlite3.h>

#include <utility>

#include "metrics/retention.h"
#include "metrics/statements.h"

namespace kovra::metrics {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Finalises a prepared statement on every path out of a scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

bool bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// A retention figure as an OFFSET; figures past INT64_MAX mean "no bound".
bool bind_count(sqlite3_stmt* stmt, int index, uint64_t count) {
  return sqlite3_bind_int64(stmt, index, clamped_offset(count)) == SQLITE_OK;
}

}  // namespace

Result<SqliteConnection> SqliteConnection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return error;
  }
  SqliteConnection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return conn;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { sqlite3_close(db_); }

Error SqliteConnection::last_error() const { return Error(sqlite3_errmsg(db_)); }

Status SqliteConnection::execute_batch(std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    Statement s;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &s.stmt, &tail) != SQLITE_OK) {
      return last_error();
    }
    rest = tail;
    if (s.stmt == nullptr) continue;  // only white space or a comment left
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return last_error();
  }
  return ok_status();
}

Status SqliteConnection::run_once(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind) {
  Statement s;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.stmt, nullptr) != SQLITE_OK) {
    return last_error();
  }
  if (!bind(s.stmt)) return last_error();
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) return Error("statement on node_metrics_reports returned a row");
  if (rc != SQLITE_DONE) return last_error();
  return ok_status();
}

Status SqliteConnection::insert_row(const MetricReportRecord& r) {
  const std::string timestamp = u128_to_string(r.timestamp_ms);
  return run_once(kSqliteInsert, [&](sqlite3_stmt* stmt) {
    return bind_text(stmt, 1, r.node_pubkey) && bind_text(stmt, 2, r.role) &&
           sqlite3_bind_int64(stmt, 3, as_stored_i64(r.queue_depth)) == SQLITE_OK &&
           sqlite3_bind_int64(stmt, 4, as_stored_i64(r.node_latency_ms)) == SQLITE_OK &&
           sqlite3_bind_int64(stmt, 5, as_stored_i64(r.uptime_seconds)) == SQLITE_OK &&
           bind_text(stmt, 6, timestamp);
  });
}

Status SqliteConnection::trim(const MetricReportRecord& r, const MetricsRetention& retention) {
  Status node = run_once(kSqliteTrimNode, [&](sqlite3_stmt* stmt) {
    return bind_text(stmt, 1, r.node_pubkey) && bind_count(stmt, 2, retention.max_rows_per_node);
  });
  if (!node) return node;
  if (!due_for_global_trim(sqlite3_last_insert_rowid(db_), retention)) return ok_status();
  return run_once(kSqliteTrimAll, [&](sqlite3_stmt* stmt) { return bind_count(stmt, 1, retention.max_rows); });
}

Status SqliteConnection::insert_report(const MetricReportRecord& record, const MetricsRetention& retention) {
  if (Status storable = check_storable(record); !storable) return storable;
  // IMMEDIATE takes the write lock up front, so a busy file waits here
  // under the busy timeout instead of failing half way.
  if (Status begun = execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = insert_row(record);
  if (done) done = trim(record, retention);
  if (done) done = execute_batch("COMMIT");
  // After a failed step the transaction may already be gone; then this
  // fails harmlessly.
  if (!done) (void)execute_batch("ROLLBACK");
  return done;
}

Status init_sqlite_metrics_store(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn.error();
  if (Status schema = conn->execute_batch(kSqliteSchema); !schema) return schema;
  return conn->execute_batch(kRetentionIndex);
}

Status insert_sqlite_metric_report(const std::string& path, const MetricReportRecord& record,
                                   const MetricsRetention& retention) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn.error();
  return conn->insert_report(record, retention);
}

bool sqlite_path_is_transient(const std::string& path) {
  return path.empty() || path == ":memory:" || path.starts_with("file::memory:");
}

}  // namespace kovra::metrics
