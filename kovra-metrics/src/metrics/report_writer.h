#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "metrics/backend.h"
#include "metrics/metric_report.h"
#include "runtime/wakeup.h"

// The one writer of the metric report store. Request handlers hand it rows
// and go on; its own thread keeps one connection and commits whatever has
// queued as one transaction, trims included. Many writers each opening the
// file and committing one row fought over SQLite's single write lock (some
// lost after the busy timeout) and made every report cost a journal,
// several page writes and syncs; one writer with batches does neither.
//
//   auto writer = MetricReportWriter::start(backend);
//   Status queued = co_await writer->submit(record);  // waits only while full
//   ...
//   co_await writer->flush();                        // at shutdown
namespace kovra::metrics {

class MetricReportWriter {
 public:
  struct Options {
    // Rows waiting for the writer, at most some 300 bytes each (keys and
    // roles at their stored bounds). When it is full a submit waits for
    // room, so a flood slows its senders down instead of losing rows.
    std::size_t queue_rows = 4096;
    // Rows of one transaction at most.
    std::size_t batch_rows = 1024;
    // Least time from one commit's start to the next, unless a full batch
    // is waiting or a flush was asked for: at a trickle of reports this
    // bounds the commits, and so the pages written, per second; a report
    // waits at most this long (plus the commit before it) to be written.
    // A commit rewrites whole pages of the table and both indexes, so at a
    // flood's rate the gap, not the row, sets the bytes written: a second
    // lets each commit carry hundreds of rows.
    std::chrono::milliseconds commit_gap{1000};
    // Further attempts at a batch that found the file locked by another
    // process past the busy timeout (5 s each), before it is given up.
    int busy_retries = 2;
  };

  // Figures of the writer's work so far; for tests and benchmarks.
  struct Counts {
    uint64_t written = 0;   // rows committed
    uint64_t failed = 0;    // rows of batches that failed, each warned of
    uint64_t batches = 0;   // transactions attempted
    std::size_t queued = 0;   // rows in the queue now
    std::size_t waiting = 0;  // submits parked on a full queue now
  };

  // A writer for `backend`; for Disabled no thread is started and every
  // submit succeeds at once. The store must have been initialised.
  static std::shared_ptr<MetricReportWriter> start(MetricsBackend backend, Options options);
  static std::shared_ptr<MetricReportWriter> start(MetricsBackend backend) { return start(std::move(backend), Options{}); }

  MetricReportWriter(const MetricReportWriter&) = delete;
  MetricReportWriter& operator=(const MetricReportWriter&) = delete;
  // Writes every row still queued (parked submits included), then stops
  // the thread. Blocks until done.
  ~MetricReportWriter();

  // Queues one report. Refused at once, with nothing queued, when the row
  // could not be stored (check_storable; on PostgreSQL also a NUL byte in a
  // text); a failure of the database later is logged by the writer as WARN
  // "failed to persist metric report" (target kovra_daemon, fields `e` and
  // `reports`), once per failed batch. Waits, without blocking a thread,
  // while the queue is full.
  boost::asio::awaitable<Status> submit(MetricReportRecord record);

  // Returns once every report submitted before the call is committed or
  // its batch has failed, without waiting out the commit gap.
  boost::asio::awaitable<void> flush();
  // The same for a thread that is not on an event loop.
  void flush_blocking();

  Counts counts() const;

 private:
  struct Parked {
    MetricReportRecord record;
    runtime::Wakeup<> wakeup;
  };
  struct FlushWaiter {
    uint64_t target;
    runtime::Wakeup<> wakeup;
  };

  MetricReportWriter(MetricsBackend backend, Options options);

  // Refusals known before the database sees the row.
  Status check(const MetricReportRecord& record) const;
  // Under mu_: queues the record when there is room and nobody is parked
  // before it.
  bool try_queue_locked(MetricReportRecord& record);
  void park(MetricReportRecord record, runtime::Wakeup<> wakeup);
  void park_flush(runtime::Wakeup<> wakeup);
  void run();
  // The writer thread's own: commits one batch, retrying a busy file.
  Status commit(const std::vector<MetricReportRecord>& batch);

  const MetricsBackend backend_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;       // the writer: rows, a flush or stop
  std::condition_variable committed_;  // flush_blocking
  std::deque<MetricReportRecord> queue_;
  std::deque<Parked> parked_;
  std::vector<FlushWaiter> flushes_;
  uint64_t submitted_ = 0;  // rows queued or parked so far
  uint64_t done_ = 0;       // rows committed or failed so far
  uint64_t flush_target_ = 0;
  bool stopping_ = false;
  Counts counts_;

  // The writer thread's connection; see report_writer.cc.
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace kovra::metrics
