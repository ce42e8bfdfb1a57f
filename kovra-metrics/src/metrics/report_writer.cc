/*
 * Passes metric reports from coroutines to the database through a bounded queue that one
 * background thread drains in batches. A submit puts its row in queue_, or suspends in parked_
 * when there is no room; run() takes a batch, admits parked rows into the freed space and calls
 * commit() with mu_ released. The connection is used by the writer thread alone, so it needs no
 * lock. Flushes compare two running totals: rows finish in the order they were counted, so once
 * done_ reaches an earlier value of submitted_, the rows up to that point are stored or have
 * failed.
 */
#include "metrics/report_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "metrics/postgres_store.h"
#include "metrics/sqlite_store.h"

namespace kovra::metrics {
namespace asio = boost::asio;

namespace {

// Device and inode of a file, to tell the one a connection holds from one
// put in its place (or from none: deleted while the node runs).
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& name) {
  struct stat st {};
  // An empty name and a failed stat both give nullopt, so a deleted file compares unequal to the
  // identity saved when it was opened.
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return std::nullopt;
  return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
}

}  // namespace

// Kept open between batches. SQLite: reopened when the file at the path is
// no longer the one it holds, so a file deleted while the node runs gives
// the same missing-table failures a fresh connection would, not rows
// written into a file nobody can see. PostgreSQL: reopened once the server
// has closed it.
struct MetricReportWriter::Connection {
  std::optional<SqliteConnection> sqlite;
  std::optional<std::pair<dev_t, ino_t>> sqlite_file;
  std::optional<PgConnection> pg;
};

std::shared_ptr<MetricReportWriter> MetricReportWriter::start(MetricsBackend backend, Options options) {
  std::shared_ptr<MetricReportWriter> writer(new MetricReportWriter(std::move(backend), options));
  // Reads the writer's own copy, since `backend` has been moved from by now.
  if (!std::holds_alternative<MetricsBackend::Disabled>(writer->backend_.store)) {
    // The thread gets a raw pointer: a shared_ptr would keep the writer alive from its own thread,
    // and the destructor that stops it would not run.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  }
  return writer;
}

MetricReportWriter::MetricReportWriter(MetricsBackend backend, Options options)
    : backend_(std::move(backend)), options_(options), connection_(std::make_unique<Connection>()) {}

MetricReportWriter::~MetricReportWriter() {
  {
    // Set under mu_ so the writer cannot miss the change between testing its wait condition and
    // going to sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // run() returns only once the queue is empty, so the join also waits for the remaining commits,
  // and the members outlive the thread.
  if (thread_.joinable()) thread_.join();
}

Status MetricReportWriter::check(const MetricReportRecord& record) const {
  if (Status storable = check_storable(record); !storable) return storable;
  // libpq takes texts as C strings; the whole batch would fail on one.
  if (std::holds_alternative<MetricsBackend::Postgres>(backend_.store) &&
      (record.node_pubkey.find('\0') != std::string::npos || record.role.find('\0') != std::string::npos)) {
    return Error("invalid byte sequence: text holds a NUL byte");
  }
  return ok_status();
}

bool MetricReportWriter::try_queue_locked(MetricReportRecord& record) {
  // A newcomer may not overtake parked submits even if there is room, which keeps rows in arrival
  // order. `record` is moved from only on success, so the caller can still park it after a false.
  if (!parked_.empty() || queue_.size() >= std::max<std::size_t>(options_.queue_rows, 1)) return false;
  queue_.push_back(std::move(record));
  ++submitted_;
  // Only these sizes can end one of the writer's waits: the first row ends the idle wait, a full
  // batch ends the commit gap.
  if (queue_.size() == 1 || queue_.size() >= options_.batch_rows) wake_.notify_one();
  return true;
}

void MetricReportWriter::park(MetricReportRecord record, runtime::Wakeup<> wakeup) {
  std::unique_lock lk(mu_);
  // Tried again because the writer may have made room after submit() released mu_; parking without
  // this look could leave the submit waiting needlessly.
  if (try_queue_locked(record)) {
    lk.unlock();
    wakeup.resume();
    return;
  }
  parked_.push_back(Parked{std::move(record), std::move(wakeup)});
  // Parked rows count as submitted too, so a flush that starts now also covers them.
  ++submitted_;
}

asio::awaitable<Status> MetricReportWriter::submit(MetricReportRecord record) {
  // No thread means the backend is Disabled; the report is dropped and reported as accepted.
  if (!thread_.joinable()) co_return ok_status();
  if (Status refused = check(record); !refused) co_return refused;
  {
    std::lock_guard lk(mu_);
    if (try_queue_locked(record)) co_return ok_status();
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler, MetricReportRecord r) { park(std::move(r), runtime::Wakeup<>(std::move(handler))); },
      asio::use_awaitable, std::move(record));
  co_return ok_status();
}

void MetricReportWriter::park_flush(runtime::Wakeup<> wakeup) {
  std::unique_lock lk(mu_);
  // Nothing is outstanding, so no later commit might come to wake this waiter; it is resumed here
  // instead.
  if (done_ >= submitted_) {
    lk.unlock();
    wakeup.resume();
    return;
  }
  flushes_.push_back(FlushWaiter{submitted_, std::move(wakeup)});
  // Raising the target above done_ ends the writer's gap wait early. It never goes down, so a
  // flush cannot cancel the hurry of another.
  flush_target_ = std::max(flush_target_, submitted_);
  wake_.notify_one();
}

asio::awaitable<void> MetricReportWriter::flush() {
  if (!thread_.joinable()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { park_flush(runtime::Wakeup<>(std::move(handler))); }, asio::use_awaitable);
}

void MetricReportWriter::flush_blocking() {
  if (!thread_.joinable()) return;
  std::unique_lock lk(mu_);
  const uint64_t target = submitted_;
  flush_target_ = std::max(flush_target_, target);
  wake_.notify_one();
  // Tested against the total taken on entry, so rows submitted meanwhile do not prolong the wait.
  committed_.wait(lk, [&] { return done_ >= target; });
}

MetricReportWriter::Counts MetricReportWriter::counts() const {
  std::lock_guard lk(mu_);
  Counts c = counts_;
  c.queued = queue_.size();
  c.waiting = parked_.size();
  return c;
}

void MetricReportWriter::run() {
  std::unique_lock lk(mu_);
  // As if a commit had just begun: the first rows wait for company too.
  auto last_start = std::chrono::steady_clock::now();
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // Parked submits imply a full queue, so an empty one means all is done.
    if (queue_.empty()) return;
    // The gap runs from the previous commit's start: with 1000 ms and a commit that took 300 ms,
    // at most about 700 ms remain. If the commit took longer than the gap, this returns at once.
    wake_.wait_until(lk, last_start + options_.commit_gap, [&] {
      return stopping_ || queue_.size() >= options_.batch_rows || flush_target_ > done_;
    });
    // A batch_rows of 0 counts as 1, so each round removes at least one row.
    const std::size_t n = std::min(std::max<std::size_t>(options_.batch_rows, 1), queue_.size());
    std::vector<MetricReportRecord> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    std::vector<runtime::Wakeup<>> admitted;
    // Room is refilled before the commit, so parked submits go on while the database works. From a
    // full queue of 4096, a batch of 1024 lets in up to 1024 of them.
    while (!parked_.empty() && queue_.size() < options_.queue_rows) {
      queue_.push_back(std::move(parked_.front().record));
      admitted.push_back(std::move(parked_.front().wakeup));
      parked_.pop_front();
    }
    lk.unlock();
    for (runtime::Wakeup<>& w : admitted) w.resume();
    last_start = std::chrono::steady_clock::now();
    const Status stored = commit(batch);
    if (!stored) {
      log::warn("kovra_daemon", "failed to persist metric report",
                {{"e", stored.error().message()}, {"reports", static_cast<uint64_t>(n)}});
    }
    lk.lock();
    // Failed rows count as done as well; otherwise a flush would wait for ever on a batch that was
    // given up.
    done_ += n;
    ++counts_.batches;
    (stored ? counts_.written : counts_.failed) += n;
    std::vector<FlushWaiter> still;
    for (FlushWaiter& f : flushes_) {
      if (f.target <= done_) {
        f.wakeup.resume();
      } else {
        still.push_back(std::move(f));
      }
    }
    flushes_ = std::move(still);
    committed_.notify_all();
  }
}

Status MetricReportWriter::commit(const std::vector<MetricReportRecord>& batch) {
  Connection& c = *connection_;
  if (const auto* lite = std::get_if<MetricsBackend::Sqlite>(&backend_.store)) {
    for (int attempt = 0;; ++attempt) {
      // Checked before each attempt, retries included. Two nullopt identities are equal, so a
      // connection with an empty file name is kept open.
      if (c.sqlite && c.sqlite_file != file_identity(c.sqlite->file_name())) c.sqlite.reset();
      if (!c.sqlite) {
        Result<SqliteConnection> opened = SqliteConnection::open(lite->path);
        if (!opened) return opened.error();
        c.sqlite.emplace(std::move(opened).value());
        c.sqlite_file = file_identity(c.sqlite->file_name());
      }
      Status stored = c.sqlite->insert_reports(batch, backend_.retention);
      // Only a busy failure is tried again; other errors return at once. With busy_retries 2 a
      // batch gets at most three attempts.
      if (stored || !c.sqlite->last_failure_was_busy() || attempt >= options_.busy_retries) return stored;
    }
  }
  if (const auto* pg = std::get_if<MetricsBackend::Postgres>(&backend_.store)) {
    // A closed connection is noticed only here, before the insert. If the insert itself fails, the
    // batch is not repeated.
    if (c.pg && !c.pg->usable()) c.pg.reset();
    if (!c.pg) {
      Result<PgConnection> opened = PgConnection::open(pg->url);
      if (!opened) return opened.error();
      c.pg.emplace(std::move(opened).value());
    }
    return c.pg->insert_reports(batch, backend_.retention);
  }
  return ok_status();
}

}  // namespace kovra::metrics
