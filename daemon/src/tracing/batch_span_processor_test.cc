/*
 * Runs the batch processor against a collector stub through the OTLP exporter, with the event loop
 * on its own thread. Each test picks limits that leave one trigger to send the spans: a full
 * batch, the timer or shutdown. Delays of an hour rule the timer out. Spans are ended on the test
 * thread while exports start on the runtime thread, so tests wait on the collector or call
 * shutdown before they count.
 */
#include "tracing/batch_span_processor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tracing/collector_stub.h"
#include "tracing/otlp_exporter.h"

namespace kovra::tracing {
namespace batch_span_processor_test {

using namespace std::chrono_literals;

// The + 1 keeps the span id of record 0 from being all zeros, which trace formats treat as
// invalid.
log::SpanRecord record(int i) {
  log::SpanRecord r;
  r.trace_id[0] = 1;
  r.span_id[0] = static_cast<uint8_t>(i + 1);
  r.name = "span" + std::to_string(i);
  r.target = "kovra_daemon";
  r.start_unix_nanos = 1000;
  r.end_unix_nanos = 2000;
  return r;
}

// A runtime thread, a real collector and a processor exporting to it.
class Pipeline : public ::testing::Test {
 protected:
  void start(BatchLimits limits, std::chrono::milliseconds timeout = 5000ms) {
    OtlpConfig config;
    config.target = collector.endpoint().substr(7);
    config.timeout = timeout;
    start_to(config, limits);
  }
  void start_to(const OtlpConfig& config, BatchLimits limits) {
    auto exporter = OtlpExporter::create(config);
    ASSERT_TRUE(exporter.ok());
    std::shared_ptr<OtlpExporter> exp = *exporter;
    // The lambda's copy of exp keeps the exporter alive as long as the processor's state. The
    // periodic task spawned here first runs once the thread below enters io.run().
    processor.emplace(io.get_executor(),
                      [exp](std::vector<log::SpanRecord> b, std::function<void(Status)> done) {
                        exp->export_batch(std::move(b), std::move(done));
                      },
                      limits);
    runtime = std::thread([this] { io.run(); });
  }
  // The order matters: release lets a held export finish, shutdown still needs the running loop,
  // and only then may the work guard go so that run() can return and the join end. The checks
  // cover a start_to that failed before creating the processor or thread.
  void TearDown() override {
    collector.release();
    if (processor) processor->shutdown(5000ms);
    work.reset();
    if (runtime.joinable()) runtime.join();
  }

  testing::CollectorStub collector;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::optional<BatchSpanProcessor> processor;
  std::thread runtime;
};

TEST_F(Pipeline, FullBatchGoesOutWithoutWaitingForTheTimer) {
  start({.max_queue = 100, .max_batch = 4, .delay = std::chrono::hours(1)});
  for (int i = 0; i < 8; ++i) processor->on_end(record(i));
  ASSERT_TRUE(collector.wait_for_spans(8));
  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.resource_spans(0).scope_spans(0).spans_size(), 4);
  EXPECT_EQ(reqs[0].resource_spans(0).scope_spans(0).spans(0).name(), "span0");
}

TEST_F(Pipeline, PartialBatchGoesOutOnTheTimer) {
  start({.max_queue = 100, .max_batch = 100, .delay = 50ms});
  for (int i = 0; i < 3; ++i) processor->on_end(record(i));
  ASSERT_TRUE(collector.wait_for_spans(3));
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST_F(Pipeline, FullQueueDropsAndShutdownFlushesTheRest) {
  collector.hold();
  start({.max_queue = 4, .max_batch = 2, .delay = std::chrono::hours(1)});
  processor->on_end(record(0));
  processor->on_end(record(1));
  // Waiting here ensures the first two spans have left the queue, so all four places are free for
  // the next ones.
  ASSERT_TRUE(collector.wait_for_calls(1));  // that batch is now stuck at the collector
  for (int i = 2; i < 9; ++i) processor->on_end(record(i));  // 4 fit, 3 do not
  EXPECT_EQ(processor->dropped(), 3u);
  // Shutdown waits for the export in flight, so the held batch must be let go first; the four
  // queued spans then follow in batches of two, making 6 in all.
  collector.release();
  processor->shutdown(5000ms);
  EXPECT_EQ(collector.span_count(), 6u);
  EXPECT_EQ(processor->dropped(), 3u);
  processor->on_end(record(10));  // after shutdown: dropped, never sent
  EXPECT_EQ(processor->dropped(), 4u);
}

TEST_F(Pipeline, ShutdownSendsWhatTheTimerHasNotYet) {
  start({.max_queue = 100, .max_batch = 100, .delay = std::chrono::hours(1)});
  for (int i = 0; i < 5; ++i) processor->on_end(record(i));
  processor->shutdown(5000ms);
  EXPECT_EQ(collector.span_count(), 5u);  // already there when shutdown returns
}

TEST_F(Pipeline, AbsentCollectorNeitherBlocksNorHangsShutdown) {
  // A loopback port that is bound but not listening refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  OtlpConfig config;
  config.target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config.timeout = 500ms;
  start_to(config, {.max_queue = 100, .max_batch = 1, .delay = std::chrono::hours(1)});
  // With a batch size of 1 each span is its own export. A failed export also clears the in-flight
  // flag, so shutdown can move on to the next span.
  for (int i = 0; i < 3; ++i) processor->on_end(record(i));
  auto begun = std::chrono::steady_clock::now();
  processor->shutdown(3000ms);
  // The bound is shutdown's 3000 ms limit plus 500 ms of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3500ms);
  EXPECT_EQ(collector.span_count(), 0u);
  ::close(fd);
}

}  // namespace batch_span_processor_test
}  // namespace kovra::tracing
