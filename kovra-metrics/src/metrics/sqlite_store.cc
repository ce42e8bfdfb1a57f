/*
 * Opens SQLite connections and writes metric reports through them, a whole batch in one
 * transaction. A batch is first checked record by record, then inserted under the write lock,
 * trimmed per node and, when one of its ids is due, trimmed as a table, and then committed or
 * rolled back. Statements that take parameters go through one prepare-once loop, the others
 * through a batch runner that drops result rows. The connection's busy flag tells a caller whether
 * the last failure was a lock. The path-based functions at the end open a connection for one job
 * and close it again.
 */
#include "metrics/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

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
  if (Status sync = conn.execute_batch("PRAGMA synchronous = NORMAL"); !sync) return sync.error();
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

Error SqliteConnection::last_error() {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
  // which is SQLITE_BUSY. Without the mask such variants would not count as busy.
  const int code = sqlite3_extended_errcode(db_) & 0xff;
  busy_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  return Error(sqlite3_errmsg(db_));
}

std::string SqliteConnection::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? name : "";
}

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

Status SqliteConnection::run_each(std::string_view sql,
                                  const std::function<bool(sqlite3_stmt*, bool& bound)>& bind_next) {
  Statement s;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.stmt, nullptr) != SQLITE_OK) {
    return last_error();
  }
  for (;;) {
    bool bound = true;
    // A false return has two meanings, told apart by `bound`: still true means the input is used
    // up, false means a bind failed and the connection holds its error.
    if (!bind_next(s.stmt, bound)) {
      if (!bound) return last_error();
      return ok_status();
    }
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) return Error("statement on node_metrics_reports returned a row");
    if (rc != SQLITE_DONE) return last_error();
    sqlite3_reset(s.stmt);
    sqlite3_clear_bindings(s.stmt);
  }
}

Status SqliteConnection::run_once(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind) {
  bool done = false;
  return run_each(sql, [&](sqlite3_stmt* stmt, bool& bound) {
    // The first call finds `done` false and binds; the second finds it true and ends the loop with
    // `bound` untouched, which run_each reads as success.
    if (std::exchange(done, true)) return false;
    bound = bind(stmt);
    return bound;
  });
}

// Must run inside the caller's transaction, with at least one record. It neither commits nor rolls
// back, so a failure in a trim leaves the undoing of the inserts to insert_reports.
Status SqliteConnection::write_rows(std::span<const MetricReportRecord> records, const MetricsRetention& retention) {
  std::size_t next = 0;
  std::string timestamp;
  int64_t first_id = 0;  // read once the first row is in
  Status inserted = run_each(kSqliteInsert, [&](sqlite3_stmt* stmt, bool& bound) {
    // The second call comes after the first row was stepped, so the rowid is that row's. It comes
    // for a batch of one as well, because this line precedes the end check.
    if (next == 1) first_id = sqlite3_last_insert_rowid(db_);
    if (next == records.size()) return false;
    const MetricReportRecord& r = records[next++];
    timestamp = u128_to_string(r.timestamp_ms);
    bound = bind_text(stmt, 1, r.node_pubkey) && bind_text(stmt, 2, r.role) &&
            sqlite3_bind_int64(stmt, 3, as_stored_i64(r.queue_depth)) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 4, as_stored_i64(r.node_latency_ms)) == SQLITE_OK &&
            sqlite3_bind_int64(stmt, 5, as_stored_i64(r.uptime_seconds)) == SQLITE_OK && bind_text(stmt, 6, timestamp);
    return bound;
  });
  if (!inserted) return inserted;
  const int64_t last_id = sqlite3_last_insert_rowid(db_);
  // Each key once, however many of its rows the batch holds.
  std::vector<std::string_view> keys;
  keys.reserve(records.size());
  // The views point into `records`, which outlives them. Sorting puts equal keys side by side, as
  // std::unique needs.
  for (const MetricReportRecord& r : records) keys.push_back(r.node_pubkey);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::size_t key = 0;
  // With a bound of 3 the subquery picks the node's fourth newest id, and that row and older ones
  // go. With three rows or fewer it yields NULL, which matches nothing.
  Status node = run_each(kSqliteTrimNode, [&](sqlite3_stmt* stmt, bool& bound) {
    if (key == keys.size()) return false;
    const std::string_view k = keys[key++];
    bound = sqlite3_bind_text(stmt, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
            bind_count(stmt, 2, retention.max_rows_per_node);
    return bound;
  });
  if (!node) return node;
  if (!due_for_global_trim(first_id, last_id, retention)) return ok_status();
  return run_once(kSqliteTrimAll, [&](sqlite3_stmt* stmt) { return bind_count(stmt, 1, retention.max_rows); });
}

Status SqliteConnection::insert_report(const MetricReportRecord& record, const MetricsRetention& retention) {
  return insert_reports(std::span<const MetricReportRecord>(&record, 1), retention);
}

Status SqliteConnection::insert_reports(std::span<const MetricReportRecord> records,
                                        const MetricsRetention& retention) {
  busy_ = false;
  for (const MetricReportRecord& record : records) {
    if (Status storable = check_storable(record); !storable) return storable;
  }
  if (records.empty()) return ok_status();
  // IMMEDIATE takes the write lock up front, so a busy file waits here
  // under the busy timeout instead of failing half way.
  if (Status begun = execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  Status done = write_rows(records, retention);
  if (done) done = execute_batch("COMMIT");
  // After a failed step the transaction may already be gone; then this
  // fails harmlessly.
  if (!done) {
    // A failing ROLLBACK passes through last_error and would overwrite the flag, so the verdict of
    // the step that really failed is put back.
    const bool busy = busy_;
    (void)execute_batch("ROLLBACK");
    busy_ = busy;
  }
  return done;
}

Status init_sqlite_metrics_store(const std::string& path) {
  auto conn = SqliteConnection::open(path);
  if (!conn) return conn.error();
  if (Status schema = conn->execute_batch(kSqliteSchema); !schema) return schema;
  if (Status index = conn->execute_batch(kRetentionIndex); !index) return index;
  // A database without a file (":memory:") answers "memory" and stays so.
  return conn->execute_batch("PRAGMA journal_mode = WAL");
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
