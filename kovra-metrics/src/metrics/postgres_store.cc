#include "metrics/postgres_store.h"

#include <libpq-fe.h>

#include <utility>

#include "core/log.h"
#include "metrics/statements.h"

namespace kovra::metrics {
namespace {

constexpr std::string_view kLogTarget = "kovra_metrics::metrics::persistence";

// Server notices ("relation ... already exists, skipping") are routine here.
void ignore_notice(void*, const char*) {}

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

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
    Error error(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return error;
  }
  PQsetNoticeProcessor(conn, &ignore_notice, nullptr);
  return PgConnection(conn);
}

PgConnection::PgConnection(PgConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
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
    log::warn(kLogTarget, "metrics postgres connection closed", {{"e", text}});
  }
  return Error(std::move(text));
}

Status PgConnection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  ResultHandle r{PQexec(conn_, text.c_str())};
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_COMMAND_OK) return failure();
  return ok_status();
}

Status PgConnection::insert_report(const MetricReportRecord& rec) {
  const std::string insert(kPostgresInsert);
  {
    ResultHandle prepared{PQprepare(conn_, "", insert.c_str(), 6, nullptr)};
    if (prepared.res == nullptr || PQresultStatus(prepared.res) != PGRES_COMMAND_OK) return failure();
  }
  // Text parameters: the server parses each by its column's type, so the
  // timestamp's digits become an exact NUMERIC.
  const std::string queue = std::to_string(as_stored_i64(rec.queue_depth));
  const std::string latency = std::to_string(as_stored_i64(rec.node_latency_ms));
  const std::string uptime = std::to_string(as_stored_i64(rec.uptime_seconds));
  const std::string timestamp = u128_to_string(rec.timestamp_ms);
  const char* values[6] = {rec.node_pubkey.c_str(), rec.role.c_str(), queue.c_str(),
                           latency.c_str(),         uptime.c_str(),   timestamp.c_str()};
  // Text values must not hold NUL bytes; libpq would cut them short.
  if (rec.node_pubkey.find('\0') != std::string::npos || rec.role.find('\0') != std::string::npos) {
    return Error("invalid byte sequence: text holds a NUL byte");
  }
  ResultHandle r{PQexecPrepared(conn_, "", 6, values, nullptr, nullptr, 0)};
  if (r.res == nullptr || PQresultStatus(r.res) != PGRES_COMMAND_OK) return failure();
  return ok_status();
}

Status init_postgres_metrics_store(const std::string& url) {
  auto conn = PgConnection::open(url);
  if (!conn) return conn.error();
  return conn->execute_batch(kPostgresSchema);
}

Status insert_postgres_metric_report(const std::string& url, const MetricReportRecord& record) {
  auto conn = PgConnection::open(url);
  if (!conn) return conn.error();
  return conn->insert_report(record);
}

}  // namespace kovra::metrics
