#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "metrics/metric_report.h"
#include "metrics/retention.h"

struct pg_conn;

// Metric reports in a PostgreSQL database through libpq. Everything here
// blocks: run it on a blocking pool, never on an event-loop thread.
namespace kovra::metrics {

// One libpq connection, closed on destruction. TLS follows the connection
// string's sslmode and libpq's defaults.
class PgConnection {
 public:
  // Fails with libpq's own text when the string does not parse, the host
  // does not resolve, the server refuses or authentication fails. An empty
  // string is refused: it names no server.
  static Result<PgConnection> open(const std::string& url);

  PgConnection(PgConnection&& other) noexcept;
  PgConnection& operator=(PgConnection&& other) noexcept;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Sends `sql` as one simple-query message (several statements allowed).
  Status execute_batch(std::string_view sql);
  // Prepares the insert without declared parameter types (the server takes
  // them from the columns), binds the six values as text and runs it once,
  // then trims to `retention`, all in one transaction: a failure leaves the
  // table as it was. A record check_storable refuses writes nothing.
  Status insert_report(const MetricReportRecord& record, const MetricsRetention& retention = {});
  // Inserts the rows in order in one transaction, then trims each node key
  // among them once and the table as a whole when one of the new ids is
  // due: no row more than inserting them one by one would leave, with one
  // commit. All or nothing, like insert_report.
  Status insert_reports(std::span<const MetricReportRecord> records, const MetricsRetention& retention = {});
  // False once the server has closed the connection, which an idle
  // connection only learns by a round trip (an empty query); warns then,
  // as any failure on a broken connection does.
  bool usable();

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  // libpq's current error text; warns once when the connection broke.
  Error failure();
  // Prepares the insert (unnamed) for insert_row.
  Status prepare_insert();
  // The new row's id.
  Result<int64_t> insert_row(const MetricReportRecord& record);
  Status write_rows(std::span<const MetricReportRecord> records, const MetricsRetention& retention);
  // Runs one statement with text parameters whose types the server infers.
  Status run(std::string_view sql, std::initializer_list<const char*> params);

  pg_conn* conn_ = nullptr;
};

Status init_postgres_metrics_store(const std::string& url);
Status insert_postgres_metric_report(const std::string& url, const MetricReportRecord& record,
                                     const MetricsRetention& retention = {});

}  // namespace kovra::metrics
