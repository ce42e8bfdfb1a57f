/*
 * Writes metric reports to PostgreSQL over a libpq connection that PgConnection owns. A batch is
 * checked in full, then BEGIN, the inserts, the trims and COMMIT run in that order on the one
 * connection, and an error on the way leads to ROLLBACK. Every libpq result goes into a
 * ResultHandle, and a failed call is turned into an Error by failure(), which must read the
 * connection's message before another command replaces it. The free functions at the end open a
 * connection for a single job and close it on return.
 */
#include "metrics/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <utility>

#include "core/log.h"
#include "metrics/statements.h"

namespace kovra::metrics {
namespace {

constexpr std::string_view kPostgresLogTarget = "kovra_metrics::metrics::persistence";

// Server notices ("relation ... already exists, skipping") are routine here.
void ignore_notice(void*, const char*) {}

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Frees the result on every return path. PQclear accepts null, so a call that yielded no result
// needs no special case.
struct ResultHandle {
  PGresult* res;
  ~ResultHandle() { PQclear(res); }
};

}  // namespace

Result<PgConnection> PgConnection::open(const std::string& url) {
  if (url.empty()) return Error("empty PostgreSQL connection string names no server");
  pg_conn* conn = PQconnectdb(url.c_str());
  if (conn == nullptr) return Error("out of memory allocating a PostgreSQL connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection still has to be finished.
    Error error(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return error;
  }
  PQsetNoticeProcessor(conn, &ignore_notice, nullptr);
  return PgConnection(conn);
}

PgConnection::PgConnection(PgConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
  // Without this test a self-move would close the connection and then keep the dead pointer.
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

Error PgConnection::failure() {
  std::string text = trimmed(PQerrorMessage(conn_));
  if (PQstatus(conn_) == CONNECTION_BAD) {
    log::warn(kPostgresLogTarget, "metrics postgres connection closed", {{"e", text}});
  }
  return Error(std::move(text));
}

Status PgConnection::execute_batch(std::string_view sql) {
  // libpq wants a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  ResultHandle r{PQexec(conn_, text.c_str())};
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_COMMAND_OK) return failure();
  return ok_status();
}

Status PgConnection::run(std::string_view sql, std::initializer_list<const char*> params) {
  const std::string text(sql);
  ResultHandle r{PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, params.begin(), nullptr,
                              nullptr, 0)};
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_COMMAND_OK) return failure();
  return ok_status();
}

bool PgConnection::usable() {
  if (conn_ == nullptr) return false;
  // An idle connection learns of a server that ended it (a restart, an
  // administrator's terminate) only by talking to it: an empty query costs
  // one round trip and no statement.
  ResultHandle r{PQexec(conn_, "")};
  // An empty query has its own result status, so PGRES_COMMAND_OK would be the wrong thing to test
  // for here.
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_EMPTY_QUERY || PQstatus(conn_) != CONNECTION_OK) {
    (void)failure();
    return false;
  }
  return true;
}

Status PgConnection::prepare_insert() {
  // RETURNING makes the insert answer with a row, which is why insert_row expects PGRES_TUPLES_OK
  // and exactly one tuple.
  const std::string insert = std::string(kPostgresInsert) + " RETURNING id";
  ResultHandle prepared{PQprepare(conn_, "", insert.c_str(), 6, nullptr)};
  if (prepared.res == nullptr || PQresultStatus(prepared.res) != PGRES_COMMAND_OK) return failure();
  return ok_status();
}

Result<int64_t> PgConnection::insert_row(const MetricReportRecord& rec) {
  // Text parameters: the server parses each by its column's type, so the
  // timestamp's digits become an exact NUMERIC.
  const std::string queue = std::to_string(as_stored_i64(rec.queue_depth));
  const std::string latency = std::to_string(as_stored_i64(rec.node_latency_ms));
  const std::string uptime = std::to_string(as_stored_i64(rec.uptime_seconds));
  const std::string timestamp = u128_to_string(rec.timestamp_ms);
  // Entry i binds to parameter $i+1, so the order must follow the insert statement. The pointers
  // borrow from rec and the strings above, which must live until the call returns.
  const char* values[6] = {rec.node_pubkey.c_str(), rec.role.c_str(), queue.c_str(),
                           latency.c_str(),         uptime.c_str(),   timestamp.c_str()};
  ResultHandle r{PQexecPrepared(conn_, "", 6, values, nullptr, nullptr, 0)};
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_TUPLES_OK || PQntuples(r.res) != 1) return failure();
  return static_cast<int64_t>(std::strtoll(PQgetvalue(r.res, 0, 0), nullptr, 10));
}

Status PgConnection::write_rows(std::span<const MetricReportRecord> records, const MetricsRetention& retention) {
  // The unnamed statement is lost at the next simple query or PQexecParams. It is therefore
  // prepared after BEGIN, and all inserts run before the first trim.
  if (Status prepared = prepare_insert(); !prepared) return prepared;
  int64_t first_id = 0, last_id = 0;
  for (const MetricReportRecord& rec : records) {
    Result<int64_t> id = insert_row(rec);
    if (!id) return id.error();
    // 0 means that no id has been taken yet; after the loop the pair holds the first and last id
    // of this batch.
    if (first_id == 0) first_id = *id;
    last_id = *id;
  }
  // Each key once, however many of its rows the batch holds.
  std::vector<std::string_view> keys;
  keys.reserve(records.size());
  for (const MetricReportRecord& rec : records) keys.push_back(rec.node_pubkey);
  // unique() drops only neighbouring duplicates, hence the sort: keys b, a, b become a, b and cost
  // two trims instead of three. The views point into `records`.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::string per_node = std::to_string(clamped_offset(retention.max_rows_per_node));
  for (std::string_view key : keys) {
    const std::string k(key);
    if (Status node = run(kPostgresTrimNode, {k.c_str(), per_node.c_str()}); !node) return node;
  }
  // The ids of this batch decide whether the table-wide trim runs, so many batches can skip that
  // statement.
  if (!due_for_global_trim(first_id, last_id, retention)) return ok_status();
  const std::string all = std::to_string(clamped_offset(retention.max_rows));
  return run(kPostgresTrimAll, {all.c_str()});
}

Status PgConnection::insert_report(const MetricReportRecord& rec, const MetricsRetention& retention) {
  return insert_reports(std::span<const MetricReportRecord>(&rec, 1), retention);
}

Status PgConnection::insert_reports(std::span<const MetricReportRecord> records, const MetricsRetention& retention) {
  // Every record is checked before BEGIN, so one bad report refuses the whole batch without
  // opening a transaction.
  for (const MetricReportRecord& rec : records) {
    if (Status storable = check_storable(rec); !storable) return storable;
    // Text values must not hold NUL bytes; libpq would cut them short.
    if (rec.node_pubkey.find('\0') != std::string::npos || rec.role.find('\0') != std::string::npos) {
      return Error("invalid byte sequence: text holds a NUL byte");
    }
  }
  if (records.empty()) return ok_status();
  if (Status begun = execute_batch("BEGIN"); !begun) return begun;
  Status done = write_rows(records, retention);
  if (done) done = execute_batch("COMMIT");
  // On a broken connection a ROLLBACK could not be sent, and the server drops the open transaction
  // itself. The rollback's own result is discarded so that the caller sees the first error.
  if (!done && PQstatus(conn_) == CONNECTION_OK) (void)execute_batch("ROLLBACK");
  return done;
}

Status init_postgres_metrics_store(const std::string& url) {
  auto conn = PgConnection::open(url);
  if (!conn) return conn.error();
  // The table has to exist before the index can be built on it.
  if (Status schema = conn->execute_batch(kPostgresSchema); !schema) return schema;
  return conn->execute_batch(kRetentionIndex);
}

Status insert_postgres_metric_report(const std::string& url, const MetricReportRecord& record,
                                     const MetricsRetention& retention) {
  auto conn = PgConnection::open(url);
  if (!conn) return conn.error();
  return conn->insert_report(record, retention);
}

}  // namespace kovra::metrics
