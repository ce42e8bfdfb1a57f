#include "metrics/sqlite_store.h"

#include <sqlite3.h>

#include <utility>

#include "metrics/statements.h"

namespace kovra::metrics {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Finalises a prepared statement on every path out of a scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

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

Status SqliteConnection::insert_report(const MetricReportRecord& r) {
  Statement s;
  if (sqlite3_prepare_v2(db_, kSqliteInsert.data(), static_cast<int>(kSqliteInsert.size()), &s.stmt, nullptr) !=
      SQLITE_OK) {
    return last_error();
  }
  const std::string timestamp = u128_to_string(r.timestamp_ms);
  const bool bound =
      sqlite3_bind_text(s.stmt, 1, r.node_pubkey.data(), static_cast<int>(r.node_pubkey.size()), SQLITE_TRANSIENT) ==
          SQLITE_OK &&
      sqlite3_bind_text(s.stmt, 2, r.role.data(), static_cast<int>(r.role.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_int64(s.stmt, 3, as_stored_i64(r.queue_depth)) == SQLITE_OK &&
      sqlite3_bind_int64(s.stmt, 4, as_stored_i64(r.node_latency_ms)) == SQLITE_OK &&
      sqlite3_bind_int64(s.stmt, 5, as_stored_i64(r.uptime_seconds)) == SQLITE_OK &&
      sqlite3_bind_text(s.stmt, 6, timestamp.data(), static_cast<int>(timestamp.size()), SQLITE_TRANSIENT) ==
          SQLITE_OK;
  if (!bound) return last_error();
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) return Error("insert into node_metrics_reports returned a row");
  if (rc != SQLITE_DONE) return last_error();
  return ok_status();
}

Status init_sqlite_metrics_store(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn.error();
  return conn->execute_batch(kSqliteSchema);
}

Status insert_sqlite_metric_report(const std::string& path, const MetricReportRecord& record) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn.error();
  return conn->insert_report(record);
}

bool sqlite_path_is_transient(const std::string& path) {
  return path.empty() || path == ":memory:" || path.starts_with("file::memory:");
}

}  // namespace kovra::metrics
