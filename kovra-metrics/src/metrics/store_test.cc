// The metric report store against real databases: SQLite files in a
// temporary directory and a PostgreSQL server started for this process.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "metrics/persistence.h"
#include "metrics/postgres_store.h"
#include "metrics/report_writer.h"
#include "metrics/scratch_postgres.h"
#include "metrics/sqlite_store.h"
#include "metrics/statements.h"

namespace kovra::metrics {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// One PostgreSQL server for the whole binary.
class PostgresEnvironment : public ::testing::Environment {
 public:
  // Neither outcome fails here, since a fatal failure in a global SetUp would keep the SQLite
  // tests from running too. A missing installation is kept as a reason to skip, a failed start as
  // an error which the PostgreSQL tests then assert on.
  void SetUp() override {
    if (ScratchPostgres::find_bin_dir().empty()) {
      skip_reason = "PostgreSQL server binaries are not installed under /usr/lib/postgresql/*/bin";
      return;
    }
    auto started = ScratchPostgres::start(30);
    if (!started) {
      start_error = started.error().message();
      return;
    }
    server.emplace(std::move(started.value()));
  }
  // Destroying the server stops it and deletes its cluster. Doing so here, after the last test,
  // avoids leaving it to the destruction of static objects at process exit.
  void TearDown() override { server.reset(); }

  // Static, so tests reach the outcome of SetUp without a pointer to the environment. The server
  // is set only when the start succeeded; check `skip_reason` and then `server` before calling
  // url() on it.
  static inline std::optional<ScratchPostgres> server;
  static inline std::string skip_reason;
  static inline std::string start_error;
};

// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the pointer, which is why nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// A stored row with every column read back as text, plus the column types.
struct StoredRow {
  // Text makes both databases comparable with the same literals, and it shows a 128-bit timestamp
  // in full, which no built-in integer read would. The readers fill this struct by position, so
  // the order of the fields must match the order of their SELECT lists.
  std::string id, node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, timestamp_ms;
  std::string timestamp_type, queue_depth_type;
};

// SQLite returns a null pointer for an SQL NULL, and building a std::string from that is
// undefined, so it becomes an empty string.
std::string text_or_empty(const unsigned char* t) { return t ? reinterpret_cast<const char*>(t) : ""; }

// Runs a coroutine on its own event loop, with blocking work on a pool.
template <typename Make>
Status run_async(Make make) {
  // run() returns once the coroutine has finished and the loop has no work left, so get() finds
  // its result ready. An exception thrown in the coroutine comes out of get() in the calling test.
  asio::io_context loop;
  runtime::BlockingPool pool(2);
  auto fut = asio::co_spawn(loop, make(pool), asio::use_future);
  loop.run();
  return fut.get();
}

// The store under test, reached either through SQLite or PostgreSQL.
class StoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Leaves the store without its table, so each test decides when init() runs. SQLite gets a new
  // directory per test. PostgreSQL is shared by the tests, so the table is dropped; its id
  // sequence goes with it, and ids start at 1 again.
  void SetUp() override {
    if (is_postgres()) {
      if (!PostgresEnvironment::skip_reason.empty()) GTEST_SKIP() << PostgresEnvironment::skip_reason;
      ASSERT_TRUE(PostgresEnvironment::server.has_value())
          << "PostgreSQL did not start: " << PostgresEnvironment::start_error;
      backend_ = MetricsBackend::postgres(PostgresEnvironment::server->url());
      pg_exec("DROP TABLE IF EXISTS node_metrics_reports");
    } else {
      char tmpl[] = "/tmp/kovra-sqlite-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      backend_ = MetricsBackend::sqlite(dir_ + "/metrics.db");
    }
  }
  void TearDown() override {
    // Removing the whole directory also takes the -wal and -shm files that WAL mode may leave
    // beside the database. For PostgreSQL `dir_` stays empty and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool is_postgres() const { return std::string(GetParam()) == "postgres"; }

  Status init() { return run_async([&](runtime::BlockingPool& ex) { return init_metrics_store(backend_, ex); }); }
  // Returns the status instead of asserting on it, because several tests expect the insert to be
  // refused or to fail and then compare the error text.
  Status persist(const MetricReportRecord& r) {
    return run_async([&](runtime::BlockingPool& ex) { return persist_metric_report(backend_, r, ex); });
  }

  std::vector<StoredRow> rows() { return is_postgres() ? pg_rows() : sqlite_rows(); }

  // Whether index `name` exists; on SQLite also that it was created by
  // `sqlite_sql` when one is given.
  bool has_index(const std::string& name, std::string_view sqlite_sql = {}) {
    if (is_postgres()) {
      // pg_exec gives the number of rows found, so 1 means the index exists. A failed query gives
      // -1 and reads as a missing index.
      return pg_exec(("SELECT 1 FROM pg_indexes WHERE indexname = '" + name + "'").c_str()) == 1;
    }
    sqlite3* db = nullptr;
    sqlite3_open(sqlite_path().c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(s) == SQLITE_ROW &&
                 (sqlite_sql.empty() || text_or_empty(sqlite3_column_text(s, 0)) == sqlite_sql);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return found;
  }
  // SQLite stores the statement without its IF NOT EXISTS, so the expected text differs from the
  // one in the schema constant. Changing the index's columns makes the comparison fail even when
  // the name stays the same.
  bool index_exists() {
    return has_index("idx_node_metrics_reports_time",
                     "CREATE INDEX idx_node_metrics_reports_time ON node_metrics_reports(timestamp_ms)");
  }
  bool retention_index_exists() { return has_index("idx_node_metrics_reports_node"); }

  // Runs `sql` (several statements allowed) straight on the database, as
  // an older build of the node would have.
  void raw_exec(const std::string& sql) {
    if (is_postgres()) {
      pg_exec(sql.c_str());
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sqlite_path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string and allocates the error text itself, so the
    // text must go back through sqlite3_free, which accepts the null of a successful run.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // For SQLite tests only: std::get throws when the backend holds another alternative. The callers
  // are therefore on the SQLite side of an is_postgres() check.
  const std::string& sqlite_path() const { return std::get<MetricsBackend::Sqlite>(backend_.store).path; }

  // Runs one statement on a fresh connection; returns the row count.
  int pg_exec(const char* sql) {
    PGconn* c = PQconnectdb(PostgresEnvironment::server->url().c_str());
    // DROP TABLE IF EXISTS on a missing table sends a notice, which libpq would print to stderr.
    // The empty processor keeps it out of the test output.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql);
    // Commands that return no rows, such as DROP TABLE, give -1 just as a failed statement does.
    // The number therefore tells something only for queries.
    int n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
    PQclear(r);
    PQfinish(c);
    return n;
  }

  // Ordering by id returns the rows in the order they were inserted, which the retention tests
  // rely on when they compare whole lists. pg_typeof reports the type of the column and is cast to
  // text so that it prints as a plain name.
  std::vector<StoredRow> pg_rows() {
    std::vector<StoredRow> out;
    PGconn* c = PQconnectdb(PostgresEnvironment::server->url().c_str());
    PGresult* r = PQexec(c,
                         "SELECT id, node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, "
                         "timestamp_ms, pg_typeof(timestamp_ms)::text, pg_typeof(queue_depth)::text "
                         "FROM node_metrics_reports ORDER BY id");
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i) {
      // Copies each value, because the pointers PQgetvalue returns belong to the result and die
      // with PQclear.
      auto v = [&](int col) { return std::string(PQgetvalue(r, i, col)); };
      out.push_back({v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8)});
    }
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // Selects the same nine columns in the same order as pg_rows, so a test can treat both alike.
  // Here typeof() reports the storage class of the stored value, which SQLite decides per value
  // and not per column.
  std::vector<StoredRow> sqlite_rows() {
    std::vector<StoredRow> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(sqlite_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT id, node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, "
                                 "timestamp_ms, typeof(timestamp_ms), typeof(queue_depth) "
                                 "FROM node_metrics_reports ORDER BY id",
                                 -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // The text pointer is valid only until the next step or the finalize, so it is copied into a
      // string at once.
      auto v = [&](int col) { return text_or_empty(sqlite3_column_text(s, col)); };
      out.push_back({v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8)});
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  MetricsBackend backend_;
  std::string dir_;
};

// The key is 4 + 60 = 64 characters long. Each column has a value of its own, so two parameters
// bound in the wrong order would show up in StoresExactColumnValues.
MetricReportRecord sample_report() {
  return {"ab12" + std::string(60, 'c'), "kovra", 3, 42, 3600, static_cast<u128>(1734230000123ull)};
}

TEST_P(StoreTest, InitCreatesTableAndIndexAndKeepsRowsOnRerun) {
  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(index_exists());
  EXPECT_TRUE(rows().empty());
  ASSERT_TRUE(persist(sample_report()).ok());
  // The second init meets an existing table with a row in it. The IF NOT EXISTS statements must
  // leave both alone, as happens whenever a node restarts on its old database.
  ASSERT_TRUE(init().ok());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_P(StoreTest, StoresExactColumnValues) {
  ASSERT_TRUE(init().ok());
  const MetricReportRecord r = sample_report();
  ASSERT_TRUE(persist(r).ok());
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  // The table is new in each test, so the first id is 1 on both databases. The retention tests
  // build on this when they work out which ids are due for a trim.
  EXPECT_EQ(got[0].id, "1");
  EXPECT_EQ(got[0].node_pubkey, r.node_pubkey);
  EXPECT_EQ(got[0].role, "kovra");
  EXPECT_EQ(got[0].queue_depth, "3");
  EXPECT_EQ(got[0].node_latency_ms, "42");
  EXPECT_EQ(got[0].uptime_seconds, "3600");
  EXPECT_EQ(got[0].timestamp_ms, "1734230000123");
  EXPECT_EQ(got[0].timestamp_type, is_postgres() ? "numeric" : "text");
  EXPECT_EQ(got[0].queue_depth_type, is_postgres() ? "bigint" : "integer");
}

TEST_P(StoreTest, ExtremeValuesKeepTheirBits) {
  ASSERT_TRUE(init().ok());
  MetricReportRecord r = sample_report();
  // Unsigned 64-bit values are stored in signed columns by their bits: 2^64-1 reads back as -1,
  // 2^63 as -2^63, and 2^63-1 stays as it is. The largest timestamp, 2^128-1, has 39 digits and
  // fits no integer column, hence TEXT and NUMERIC.
  r.queue_depth = 18446744073709551615ull;
  r.node_latency_ms = 9223372036854775808ull;
  r.uptime_seconds = 9223372036854775807ull;
  r.timestamp_ms = ~static_cast<u128>(0);
  ASSERT_TRUE(persist(r).ok());
  r.queue_depth = 0;
  r.timestamp_ms = 0;
  ASSERT_TRUE(persist(r).ok());
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].queue_depth, "-1");
  EXPECT_EQ(got[0].node_latency_ms, "-9223372036854775808");
  EXPECT_EQ(got[0].uptime_seconds, "9223372036854775807");
  EXPECT_EQ(got[0].timestamp_ms, "340282366920938463463374607431768211455");
  EXPECT_EQ(got[1].queue_depth, "0");
  EXPECT_EQ(got[1].timestamp_ms, "0");
}

TEST_P(StoreTest, SameReportTwiceGivesTwoRowsAndTextIsBoundVerbatim) {
  ASSERT_TRUE(init().ok());
  MetricReportRecord r = sample_report();
  // The quote and the statement after it would drop the table if the key were pasted into the SQL.
  // The role adds a double quote, a backslash, a newline and a two-byte UTF-8 character, all of
  // which must come back unchanged.
  r.node_pubkey = "x'); DROP TABLE node_metrics_reports; --";
  r.role = "scout\"\\\n\xc3\xa9";
  ASSERT_TRUE(persist(r).ok());
  ASSERT_TRUE(persist(r).ok());
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // Nothing but the id is unique, so a repeated report is stored again and not merged with the
  // first.
  EXPECT_NE(got[0].id, got[1].id);
  for (const auto& row : got) {
    EXPECT_EQ(row.node_pubkey, r.node_pubkey);
    EXPECT_EQ(row.role, r.role);
  }
}

TEST_P(StoreTest, ConcurrentInsertsAllLand) {
  ASSERT_TRUE(init().ok());
  asio::io_context loop;
  runtime::BlockingPool pool(4);
  std::vector<std::future<Status>> results;
  for (int i = 0; i < 8; ++i) {
    MetricReportRecord r = sample_report();
    r.queue_depth = static_cast<uint64_t>(i);
    // Nothing runs until loop.run() below, so all eight inserts are under way together on the four
    // pool threads. On SQLite they compete for the single write lock, and each has to get through
    // by waiting for it.
    results.push_back(asio::co_spawn(loop, persist_metric_report(backend_, r, pool), asio::use_future));
  }
  loop.run();
  for (auto& f : results) EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(rows().size(), 8u);
}

TEST_P(StoreTest, InsertWithoutTableFailsWithTheDatabaseText) {
  // No init: the table is missing, as after deleting the file at run time.
  if (is_postgres()) {
    Status s = persist(sample_report());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("relation \"node_metrics_reports\" does not exist"), std::string::npos)
        << s.error().message();
  } else {
    // Opening creates a missing file, so after the removal the insert meets a new, empty database.
    // The failure is therefore a missing table and not a file that cannot be opened.
    ASSERT_TRUE(init().ok());
    fs::remove(sqlite_path());
    Status s = persist(sample_report());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "no such table: node_metrics_reports");
  }
}

TEST_P(StoreTest, UnstoredReportIsLoggedAtWarn) {
  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so it has to be replaced before this test returns. The
  // later tests that set a sink do the same.
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  asio::io_context loop;
  runtime::BlockingPool pool(1);
  // No init ran, so the insert fails on the missing table. The coroutine is detached and hands
  // back no status; the log line is the one trace of the failure, and loop.run() has let it finish
  // before the line is checked.
  asio::co_spawn(loop, persist_metric_report_or_warn(backend_, sample_report(), pool), asio::detached);
  loop.run();
  log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"failed to persist metric report\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"WARN\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("node_metrics_reports"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"kovra_daemon\""), std::string::npos) << lines[0];
}

// A report of node `node` whose queue_depth tells the reports apart.
MetricReportRecord report_of(const std::string& node, uint64_t seq) {
  MetricReportRecord r = sample_report();
  r.node_pubkey = node;
  r.queue_depth = seq;
  return r;
}

// "node=queue_depth" of every stored row, oldest first.
std::vector<std::string> node_and_seq(const std::vector<StoredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.node_pubkey + "=" + row.queue_depth);
  return out;
}

TEST_P(StoreTest, PerNodeBoundKeepsTheNewestOfThatNodeAndLeavesTheOthers) {
  // A `trim_every` of 1000 keeps the table-wide trim out of this test. The last insert gets id 11,
  // when the rows of "a" are 8 to 11; the offset of 3 lands on id 8, so a=4 goes while 9, 10 and
  // 11 stay.
  backend_.retention = {.max_rows_per_node = 3, .max_rows = 1000, .trim_every = 1000};
  ASSERT_TRUE(init().ok());
  ASSERT_TRUE(persist(report_of("b", 0)).ok());
  ASSERT_TRUE(persist(report_of("b", 1)).ok());
  for (uint64_t seq = 0; seq < 4; ++seq) ASSERT_TRUE(persist(report_of("a", seq)).ok());
  ASSERT_TRUE(persist(report_of("c", 0)).ok());
  for (uint64_t seq = 4; seq < 8; ++seq) ASSERT_TRUE(persist(report_of("a", seq)).ok());
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"b=0", "b=1", "c=0", "a=5", "a=6", "a=7"}));
}

TEST_P(StoreTest, GlobalBoundDeletesTheOldestRowsFirst) {
  struct Case {
    const char* what;
    MetricsRetention retention;
    int inserts;
    std::vector<std::string> kept;  // ids, oldest first
  };
  // In the second case ids 3, 6 and 9 are due. At id 9 an offset of 4 lands on id 5, so 6 to 9
  // remain, and 10 and 11 are added untrimmed. In the third case the offset finds no row among
  // four and nothing is deleted.
  const std::vector<Case> cases = {
      {"trimmed on every insert", {.max_rows_per_node = 100, .max_rows = 4, .trim_every = 1}, 9, {"6", "7", "8", "9"}},
      {"trimmed every third insert: back to the bound at id 9, then grows until the next trim",
       {.max_rows_per_node = 100, .max_rows = 4, .trim_every = 3},
       11,
       {"6", "7", "8", "9", "10", "11"}},
      {"below the bound nothing goes", {.max_rows_per_node = 100, .max_rows = 4, .trim_every = 1}, 4, {"1", "2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Dropping the table also resets the id counter on both databases, so every case counts from 1
    // and its expected ids hold whatever ran before it.
    raw_exec("DROP TABLE IF EXISTS node_metrics_reports");
    backend_.retention = c.retention;
    ASSERT_TRUE(init().ok());
    // Each report from its own node, so only the global bound applies.
    for (int i = 0; i < c.inserts; ++i) ASSERT_TRUE(persist(report_of("n" + std::to_string(i), 0)).ok());
    std::vector<std::string> ids;
    for (const auto& row : rows()) ids.push_back(row.id);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST_P(StoreTest, FileOfTheOlderSchemaOpensAndKeepsItsRows) {
  // The table and time index as they were before the retention index.
  raw_exec(std::string(is_postgres() ? kPostgresSchema : kSqliteSchema));
  raw_exec(
      "INSERT INTO node_metrics_reports (node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, "
      "timestamp_ms) VALUES ('a', 'kovra', 0, 1, 2, '3'), ('a', 'kovra', 1, 1, 2, '3'), ('b', 'scout', 0, 1, 2, '3')");
  // Shows that the schema text alone does not bring the retention index, so finding it after
  // init() proves that init() added it to an existing table.
  ASSERT_FALSE(retention_index_exists());
  backend_.retention = {.max_rows_per_node = 3, .max_rows = 4, .trim_every = 1};
  ASSERT_TRUE(init().ok());
  EXPECT_TRUE(retention_index_exists());
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"a=0", "a=1", "b=0"}));
  // This is the fourth row with a table bound of 4, and the third of "a" with a node bound of 3,
  // so both limits are just met and nothing may go. The next insert makes five rows, and id 1,
  // a=0, is deleted.
  ASSERT_TRUE(persist(report_of("a", 2)).ok());
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"a=0", "a=1", "b=0", "a=2"}));
  // Past the bound the old rows are the first to go.
  ASSERT_TRUE(persist(report_of("c", 0)).ok());
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"a=1", "b=0", "a=2", "c=0"}));
}

TEST_P(StoreTest, OverLongTextsAreRefusedAndWriteNothing) {
  struct Case {
    std::size_t pubkey_bytes, role_bytes;
    std::string error;  // empty: stored
  };
  // The first case sits exactly on both limits, 128 and 64 bytes, and must be stored. The next two
  // go one byte over in one field each, and the last shows that a role of 1 << 20 bytes is refused
  // in the same way.
  const std::vector<Case> cases = {
      {kMaxStoredNodePubkeyBytes, kMaxStoredRoleBytes, ""},
      {kMaxStoredNodePubkeyBytes + 1, 5, "metric report node_pubkey is 129 bytes, more than the 128 a stored row keeps"},
      {64, kMaxStoredRoleBytes + 1, "metric report role is 65 bytes, more than the 64 a stored row keeps"},
      {64, 1 << 20, "metric report role is 1048576 bytes, more than the 64 a stored row keeps"},
  };
  ASSERT_TRUE(init().ok());
  std::size_t stored = 0;
  for (const auto& c : cases) {
    MetricReportRecord r = sample_report();
    r.node_pubkey = std::string(c.pubkey_bytes, 'k');
    r.role = std::string(c.role_bytes, 'r');
    Status s = persist(r);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      ++stored;
    } else {
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().message(), c.error);
    }
    // Checked after every case, so a refused report that still left a row would be caught at the
    // case that caused it.
    EXPECT_EQ(rows().size(), stored);
  }
}

// Submits `records` in order through `writer` from an event loop of the
// calling thread; the statuses of the submits.
std::vector<Status> submit_all(MetricReportWriter& writer, std::vector<MetricReportRecord> records) {
  asio::io_context loop;
  // The coroutine reaches `records` and `writer` through the lambda object, so the lambda has to
  // be a named local that lives until loop.run() returns. Each submit is awaited before the next
  // starts, which keeps the order and lets a full queue hold up the whole sender.
  auto job = [&]() -> asio::awaitable<std::vector<Status>> {
    std::vector<Status> out;
    for (MetricReportRecord& r : records) out.push_back(co_await writer.submit(std::move(r)));
    co_return out;
  };
  auto fut = asio::co_spawn(loop, job(), asio::use_future);
  loop.run();
  return fut.get();
}

// Waits for `done` with a generous bound; false when it never came.
template <typename Done>
bool eventually(Done done) {
  // `done` is tried before the clock is looked at, so it is called at least once. It runs about
  // every 5 ms and has to bear being called many times.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// 32 senders on their own threads hand reports to the one writer at once,
// through a queue small enough that they keep finding it full: every
// report whose submit succeeded is a row, exactly once.
TEST_P(StoreTest, WriterLosesNoReportOfThirtyTwoConcurrentSenders) {
  ASSERT_TRUE(init().ok());
  constexpr int kSenders = 32;
  constexpr uint64_t kReportsEach = 60;
  // 32 senders with 60 reports each make 1920 rows against a queue of 64 and batches of 16. The
  // default retention applies, and the counts below need it to keep at least 60 rows per node and
  // 1920 in all.
  auto writer = MetricReportWriter::start(
      backend_, {.queue_rows = 64, .batch_rows = 16, .commit_gap = std::chrono::milliseconds(1)});
  std::vector<std::thread> senders;
  std::mutex m;
  std::map<std::string, uint64_t> accepted;
  for (int i = 0; i < kSenders; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs. Everything else is
    // shared by reference, which holds because the threads are joined before those locals go away.
    senders.emplace_back([&, i] {
      std::vector<MetricReportRecord> mine;
      for (uint64_t seq = 0; seq < kReportsEach; ++seq) mine.push_back(report_of("node-" + std::to_string(i), seq));
      for (const Status& s : submit_all(*writer, std::move(mine))) {
        // Only the tally needs the lock; the submits themselves have already run unserialised
        // inside submit_all, each sender on its own event loop.
        std::lock_guard<std::mutex> g(m);
        if (s.ok()) ++accepted["node-" + std::to_string(i)];
      }
    });
  }
  for (auto& t : senders) t.join();
  // A successful submit means that a report was taken, not that it is in the table, so the rows
  // may be read only after the flush. Flushing on another thread lets the test put a time limit on
  // it.
  auto flushed = std::async(std::launch::async, [&] { writer->flush_blocking(); });
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  std::map<std::string, uint64_t> stored;
  std::set<std::string> seen;
  for (const StoredRow& row : rows()) {
    EXPECT_TRUE(seen.insert(row.node_pubkey + "=" + row.queue_depth).second) << "twice: " << row.node_pubkey;
    ++stored[row.node_pubkey];
  }
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [node, n] : accepted) EXPECT_EQ(n, kReportsEach) << node;
  // Equal maps mean that no accepted report is missing and none was added. Together with the
  // `seen` check, which catches a pair stored twice, this gives exactly one row per report.
  EXPECT_EQ(stored, accepted);
  const MetricReportWriter::Counts counts = writer->counts();
  EXPECT_EQ(counts.written, kSenders * kReportsEach);
  EXPECT_EQ(counts.failed, 0u);
}

// While another connection holds the table, the writer's batch waits and
// the queue fills: further senders wait for room instead of being turned
// away, and once the table is free every row lands.
TEST_P(StoreTest, WriterQueueFullOfALockedStoreMakesSendersWait) {
  ASSERT_TRUE(init().ok());
  ASSERT_TRUE(persist(report_of("seed", 0)).ok());
  // The other holder: a write lock on SQLite, a table lock on PostgreSQL.
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
  if (is_postgres()) {
    pg = PQconnectdb(PostgresEnvironment::server->url().c_str());
    PQclear(PQexec(pg, "BEGIN"));
    // EXCLUSIVE mode conflicts with the lock an INSERT takes, so the writer's batch blocks until
    // the COMMIT below. Plain reads would still be let through.
    PGresult* r = PQexec(pg, "LOCK TABLE node_metrics_reports IN EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg);
    PQclear(r);
  } else {
    ASSERT_EQ(sqlite3_open(sqlite_path().c_str(), &lite), SQLITE_OK);
    // Takes SQLite's write lock at once, without writing anything. A plain BEGIN would take no
    // lock until its first statement and would not hold the writer up.
    ASSERT_EQ(sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto writer = MetricReportWriter::start(
      backend_, {.queue_rows = 4, .batch_rows = 2, .commit_gap = std::chrono::milliseconds(0)});
  std::vector<MetricReportRecord> records;
  for (uint64_t seq = 1; seq <= 10; ++seq) records.push_back(report_of("a", seq));
  // Submitting blocks while the queue is full, and this thread has to stay free to release the
  // lock, so the sender runs on its own thread. `records` is shared by reference and outlives it.
  auto sent = std::async(std::launch::async, [&] { return submit_all(*writer, records); });
  // One batch is stuck on the lock, four rows fill the queue, the fifth
  // sender waits.
  EXPECT_TRUE(eventually([&] {
    // Both figures are taken from one snapshot, so they belong together. `waiting` can reach no
    // more than 1, because submit_all sends one report at a time and the rest of the ten have not
    // been submitted yet.
    const auto c = writer->counts();
    return c.queued == 4 && c.waiting == 1;
  }));
  // A timeout after zero wait shows that the sender is still held up: it has neither finished nor
  // been turned away with an error.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  if (is_postgres()) {
    PQclear(PQexec(pg, "COMMIT"));
    PQfinish(pg);
  } else {
    ASSERT_EQ(sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lite);
  }
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const Status& s : sent.get()) EXPECT_TRUE(s.ok());
  writer->flush_blocking();
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"seed=0", "a=1", "a=2", "a=3", "a=4", "a=5", "a=6", "a=7",
                                                            "a=8", "a=9", "a=10"}));
  EXPECT_EQ(writer->counts().failed, 0u);
}

// Rows committed together are trimmed together: each key and the table
// end the transaction within their bounds, and never keep more than one
// insert a transaction would have kept.
TEST_P(StoreTest, OneBatchKeepsTheRetentionBounds) {
  struct Case {
    const char* what;
    MetricsRetention retention;
    std::vector<std::string> nodes;  // one report each, in order; seq counts per node
    std::vector<std::string> kept;   // "node=seq", oldest first
  };
  // In the last case the five rows get ids 1 to 5. The node bound of 2 deletes ids 1 and 2 of "a",
  // leaving 3, 4 and 5. That is just the table bound of 3, so the table-wide trim finds nothing
  // more to delete.
  const std::vector<Case> cases = {
      {"each key trimmed to its newest, others left",
       {.max_rows_per_node = 3, .max_rows = 1000, .trim_every = 1000},
       {"b", "b", "a", "a", "a", "a", "c", "a", "a", "a", "a"},
       {"b=0", "b=1", "c=0", "a=5", "a=6", "a=7"}},
      {"a due id inside the batch trims the whole table to the bound",
       {.max_rows_per_node = 100, .max_rows = 4, .trim_every = 3},
       {"n", "o", "p", "q", "r", "s", "t", "u"},
       {"r=0", "s=0", "t=0", "u=0"}},
      {"no due id in the batch: nothing goes",
       {.max_rows_per_node = 100, .max_rows = 4, .trim_every = 20},
       {"n", "o", "p", "q", "r", "s"},
       {"n=0", "o=0", "p=0", "q=0", "r=0", "s=0"}},
      {"both bounds at once",
       {.max_rows_per_node = 2, .max_rows = 3, .trim_every = 1},
       {"a", "a", "a", "b", "a"},
       {"a=2", "b=0", "a=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_exec("DROP TABLE IF EXISTS node_metrics_reports");
    backend_.retention = c.retention;
    ASSERT_TRUE(init().ok());
    // A gap far longer than the test: only the flush commits, in one go.
    auto writer = MetricReportWriter::start(backend_, {.commit_gap = std::chrono::hours(1)});
    std::map<std::string, uint64_t> seq;
    std::vector<MetricReportRecord> records;
    // A node's counter starts at 0 on first use, so the nodes a, a, a, b, a become a=0, a=1, a=2,
    // b=0, a=3.
    for (const std::string& node : c.nodes) records.push_back(report_of(node, seq[node]++));
    for (const Status& s : submit_all(*writer, records)) EXPECT_TRUE(s.ok());
    writer->flush_blocking();
    // Guards the premise of the test: had the rows gone out in several transactions, the expected
    // rows could come from trims between them. It needs the default batch size to take the largest
    // case, eleven rows, in one go.
    EXPECT_EQ(writer->counts().batches, 1u);
    EXPECT_EQ(node_and_seq(rows()), c.kept);
  }
}

// Reports are answered before they are written, so the shutdown's flush
// and the writer's end must write what is queued, whatever the commit gap;
// a row the store cannot keep is refused at once and queues nothing.
TEST_P(StoreTest, WriterFlushesAndStopsWithEveryQueuedRowWritten) {
  ASSERT_TRUE(init().ok());
  auto writer = MetricReportWriter::start(backend_, {.commit_gap = std::chrono::hours(1)});
  MetricReportRecord too_long = report_of("a", 99);
  too_long.role = std::string(kMaxStoredRoleBytes + 1, 'r');
  // The refused report stands between two good ones, to show that its refusal neither stops the
  // submits after it nor shifts the order of the rows around it.
  std::vector<Status> first = submit_all(*writer, {report_of("a", 0), too_long, report_of("a", 1)});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].ok());
  ASSERT_FALSE(first[1].ok());
  EXPECT_EQ(first[1].error().message(), "metric report role is 65 bytes, more than the 64 a stored row keeps");
  EXPECT_TRUE(first[2].ok());
  EXPECT_TRUE(rows().empty());  // within the gap, before any flush
  // The asynchronous flush, as the shutdown awaits it.
  {
    asio::io_context loop;
    auto fut = asio::co_spawn(loop, writer->flush(), asio::use_future);
    loop.run();
    fut.get();
  }
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"a=0", "a=1"}));
  // These two are accepted but still queued when the writer is destroyed on the next line. With a
  // gap of an hour no timed commit can have written them, so finding them afterwards shows that
  // the destruction did.
  for (const Status& s : submit_all(*writer, {report_of("b", 0), report_of("b", 1)})) EXPECT_TRUE(s.ok());
  writer.reset();
  EXPECT_EQ(node_and_seq(rows()), (std::vector<std::string>{"a=0", "a=1", "b=0", "b=1"}));
}

// The parameter does double duty: is_postgres() compares it to choose the database, and the lambda
// turns it into the last part of the test's name, so a filter on "sqlite" picks the runs without a
// server.
INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

int64_t sqlite_page_count(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &s, nullptr);
  // Pages freed by deletes still count, since SQLite keeps them in the file for reuse, so this
  // follows the size of the file and not the amount of live data. A failed query gives -1.
  const int64_t pages = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return pages;
}

TEST(SqliteStore, FileStopsGrowingOnceTheBoundIsReached) {
  // Page counts need no durable disk, and a commit on tmpfs costs no sync.
  char tmpl[] = "/dev/shm/kovra-sqlite-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so the second attempt needs an intact
  // template of its own.
  char fallback[] = "/tmp/kovra-sqlite-XXXXXX";
  char* dir = fs::is_directory("/dev/shm") ? mkdtemp(tmpl) : nullptr;
  if (dir == nullptr) dir = mkdtemp(fallback);
  ASSERT_NE(dir, nullptr);
  MetricsBackend backend = MetricsBackend::sqlite(std::string(dir) + "/metrics.db");
  // Eight keys taking turns share about 40 rows, some five each, so the node bound of 10 is not
  // reached and the table-wide trim does the deleting. Between trims, at every eighth id, the
  // table grows to 47 committed rows.
  backend.retention = {.max_rows_per_node = 10, .max_rows = 40, .trim_every = 8};
  const std::string& path = std::get<MetricsBackend::Sqlite>(backend.store).path;
  ASSERT_TRUE(init_metrics_store_blocking(backend).ok());
  // Rows of the largest size a row may have, from eight keys in turn.
  auto insert_rows = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      MetricReportRecord r = sample_report();
      // 127 letters and one digit from 0 to 7 make the full 128 bytes and eight distinct keys.
      r.node_pubkey = std::string(kMaxStoredNodePubkeyBytes - 1, 'k') + static_cast<char>('0' + i % 8);
      r.role = std::string(kMaxStoredRoleBytes, 'r');
      r.timestamp_ms = ~static_cast<u128>(0);
      ASSERT_TRUE(persist_metric_report_blocking(backend, r).ok());
    }
  };
  // Three times the bound: the table has filled and freed pages since.
  insert_rows(0, 120);
  // Ids 120 and 720 are both multiples of 8, so both readings are taken right after a trim, with
  // 40 rows in the table. Later inserts should reuse the pages the trims freed; two extra pages
  // are tolerated.
  const int64_t plateau = sqlite_page_count(path);
  insert_rows(120, 720);
  // Without the bound these 720 rows would take about ten times the pages.
  EXPECT_LE(sqlite_page_count(path), plateau + 2) << "plateau " << plateau;
  fs::remove_all(dir);
}

// A kept connection would go on writing into a deleted file that nobody
// can open again: the writer reopens the path instead and fails as a fresh
// connection does, with one warning for the batch.
TEST(SqliteStore, WriterAfterTheFileIsDeletedFailsLikeAFreshConnection) {
  char tmpl[] = "/tmp/kovra-sqlite-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/metrics.db";
  ASSERT_TRUE(init_sqlite_metrics_store(path).ok());
  auto writer = MetricReportWriter::start(MetricsBackend::sqlite(path), {.commit_gap = std::chrono::milliseconds(0)});
  ASSERT_TRUE(submit_all(*writer, {sample_report()})[0].ok());
  writer->flush_blocking();
  EXPECT_EQ(writer->counts().written, 1u);
  // The writer still holds its connection, so the WAL files can be there beside the database and
  // have to go as well. Removing a name that does not exist is no error for fs::remove.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  std::vector<std::string> lines;
  std::mutex m;
  log::set_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(line);
  });
  // The submit succeeds although the file is gone, since it only queues the report. The failure
  // shows up later, in the `failed` count and in the log.
  ASSERT_TRUE(submit_all(*writer, {sample_report(), sample_report()})[0].ok());
  writer->flush_blocking();
  log::set_sink({});
  EXPECT_EQ(writer->counts().failed, 2u);
  // The writer may have taken the first report before the second came (a
  // loaded machine): then each batch has its own warning, naming its own.
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  const char* counted = lines.size() == 1 ? "\"reports\":2" : "\"reports\":1";
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"failed to persist metric report\""), std::string::npos) << line;
    EXPECT_NE(line.find("no such table: node_metrics_reports"), std::string::npos) << line;
    EXPECT_NE(line.find(counted), std::string::npos) << line;
  }
  fs::remove_all(tmpl);
}

// init leaves the file in WAL mode, a file of an older build included, and
// its rows stay readable by a plain connection.
TEST(SqliteStore, InitTurnsAnOldFileToWalAndKeepsItsRows) {
  char tmpl[] = "/tmp/kovra-sqlite-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/metrics.db";
  {
    // Builds the file with the schema alone: no retention index and no WAL, as before init knew of
    // either. The scope closes the connection, so the readings below start from a file nobody
    // holds open.
    auto conn = SqliteConnection::open(path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute_batch(kSqliteSchema).ok());
    ASSERT_TRUE(conn->insert_report(sample_report()).ok());
  }
  // Asks on a fresh connection each time. WAL is recorded in the file, whereas the other journal
  // modes belong to a connection, so "wal" here proves that the change outlived the one init used.
  // "delete" is SQLite's default.
  auto journal_mode = [&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    std::string mode = sqlite3_step(s) == SQLITE_ROW ? text_or_empty(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    sqlite3_close(db);
    return mode;
  };
  EXPECT_EQ(journal_mode(), "delete");
  ASSERT_TRUE(init_sqlite_metrics_store(path).ok());
  EXPECT_EQ(journal_mode(), "wal");
  ASSERT_TRUE(insert_sqlite_metric_report(path, sample_report()).ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM node_metrics_reports", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // One row written before the switch to WAL and one after it, both seen by a connection opened
  // without any of the store's settings.
  EXPECT_EQ(sqlite3_column_int(s, 0), 2);
  sqlite3_finalize(s);
  sqlite3_close(db);
  fs::remove_all(tmpl);
}

TEST(SqliteStore, FolderThatDoesNotExistFailsAtInit) {
  // SQLite creates a missing file but not the folders above it, so the open itself fails and init
  // returns before any schema statement runs.
  Status s = init_sqlite_metrics_store("/tmp/kovra-no-such-dir-4711/sub/metrics.db");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unable to open database file");
}

TEST(SqliteStore, TransientPathWarnsAtStartAndStoresNothing) {
  for (const char* path : {"", ":memory:"}) {
    std::vector<std::string> lines;
    log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    Status s = run_async([&](runtime::BlockingPool& ex) { return init_metrics_store(MetricsBackend::sqlite(path), ex); });
    log::set_sink({});
    EXPECT_TRUE(s.ok());
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_NE(lines[0].find("metric reports will not be stored"), std::string::npos) << lines[0];
    // Each call opens its own connection, and a transient database ends with its connection. The
    // table init made is gone by now, and this insert meets a new, empty database.
    Status insert = insert_sqlite_metric_report(path, sample_report());
    ASSERT_FALSE(insert.ok());
    EXPECT_EQ(insert.error().message(), "no such table: node_metrics_reports");
  }
  EXPECT_FALSE(sqlite_path_is_transient("metrics.db"));
}

TEST(SqliteStore, FileUriIsAccepted) {
  char tmpl[] = "/tmp/kovra-sqlite-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // `tmpl` begins with a slash, so this forms a "file:" URI with an absolute path, and mode=rwc
  // asks for reading, writing and creating. The check for m.db below shows that the query part was
  // parsed and did not end up in the file name.
  const std::string uri = std::string("file:") + tmpl + "/m.db?mode=rwc";
  EXPECT_TRUE(init_sqlite_metrics_store(uri).ok());
  EXPECT_TRUE(insert_sqlite_metric_report(uri, sample_report()).ok());
  EXPECT_TRUE(fs::exists(std::string(tmpl) + "/m.db"));
  fs::remove_all(tmpl);
}

TEST(DisabledStore, BothOperationsSucceedAndTouchNothing) {
  EXPECT_TRUE(run_async([](runtime::BlockingPool& ex) { return init_metrics_store(MetricsBackend::disabled(), ex); }).ok());
  EXPECT_TRUE(
      run_async([](runtime::BlockingPool& ex) { return persist_metric_report(MetricsBackend::disabled(), sample_report(), ex); }).ok());
}

TEST(PostgresStore, ConnectionFailuresCarryTheClientText) {
  struct Case {
    std::string url;
    std::string expect_in_error;
  };
  // The failures come from different stages: text that libpq cannot parse, since it takes "this"
  // for a keyword and wants "=" after it, and well-formed addresses where port 1 refuses the
  // connection. The connect timeout bounds the wait should there be no answer.
  const std::vector<Case> cases = {
      {"", "names no server"},
      {"this is not a connection string", "missing \"=\" after \"this\""},
      {"host=127.0.0.1 port=1 user=kovra connect_timeout=5", "127.0.0.1"},
      {"postgresql://127.0.0.1:1/postgres?connect_timeout=5", "Connection refused"},
  };
  for (const auto& c : cases) {
    Status s = run_async([&](runtime::BlockingPool& ex) { return init_metrics_store(MetricsBackend::postgres(c.url), ex); });
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_NE(s.error().message().find(c.expect_in_error), std::string::npos) << s.error().message();
  }
}

// The server ends the writer's idle connection (a restart, an operator):
// the next batch notices before it starts and goes out on a new one.
TEST(PostgresStore, WriterReopensAConnectionTheServerEnded) {
  // This test does not use the StoreTest fixture, so it has to repeat the fixture's check for a
  // usable server and drop the table itself.
  if (!PostgresEnvironment::skip_reason.empty()) GTEST_SKIP() << PostgresEnvironment::skip_reason;
  ASSERT_TRUE(PostgresEnvironment::server.has_value()) << PostgresEnvironment::start_error;
  const std::string url = PostgresEnvironment::server->url();
  auto exec = [&](const char* sql) {
    PGconn* c = PQconnectdb(url.c_str());
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(c, sql);
    // Reads the first column of the first row without checking that a row exists. That holds for
    // the COUNT queries passed in, which return exactly one row; commands and failed queries give
    // -1.
    const int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(c);
    return n;
  };
  exec("DROP TABLE IF EXISTS node_metrics_reports");
  const MetricsBackend backend = MetricsBackend::postgres(url);
  ASSERT_TRUE(init_metrics_store_blocking(backend).ok());
  auto writer = MetricReportWriter::start(backend, {.commit_gap = std::chrono::milliseconds(0)});
  ASSERT_TRUE(submit_all(*writer, {sample_report()})[0].ok());
  writer->flush_blocking();
  // Leaves out the asking connection itself and the server's background processes, so what remains
  // is the writer's connection, provided nothing else is connected.
  constexpr const char* kOthers =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type = 'client backend'";
  // A backend may stay listed for a moment after its client has closed, so the earlier connections
  // of this test are waited out. Once the count is 1, the next statement is sure to hit the
  // writer's.
  ASSERT_TRUE(eventually([&] { return exec(kOthers) == 1; }));  // the writer's
  exec("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
       "backend_type = 'client backend'");
  // pg_terminate_backend only sends a signal. Without this wait the next report could go out
  // before the connection has really ended, and the reopening would not be tested.
  ASSERT_TRUE(eventually([&] { return exec(kOthers) == 0; }));
  std::vector<std::string> lines;
  std::mutex m;
  log::set_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(submit_all(*writer, {sample_report()})[0].ok());
  writer->flush_blocking();
  log::set_sink({});
  // Both reports are written and none failed, so the lost connection cost no row. The single log
  // line tells of the closed connection and is not a persist failure.
  EXPECT_EQ(writer->counts().written, 2u);
  EXPECT_EQ(writer->counts().failed, 0u);
  EXPECT_EQ(exec("SELECT COUNT(*) FROM node_metrics_reports"), 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("metrics postgres connection closed"), std::string::npos) << lines[0];
}

TEST(StatementTexts, LengthsMatchTheStoredSchema) {
  // Pins the texts down to their white space, as far as length can. The schemas differ by 12:
  // AUTOINCREMENT's id line is 12 longer than BIGSERIAL's, and three INTEGER columns for BIGINT
  // add 3, which TEXT for NUMERIC takes away again.
  EXPECT_EQ(kPostgresSchema.size(), 589u);
  EXPECT_EQ(kSqliteSchema.size(), 601u);
  EXPECT_EQ(kPostgresInsert.size(), 192u);
  EXPECT_EQ(kSqliteInsert.size(), 192u);
}

}  // namespace
}  // namespace kovra::metrics
