#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"
#include "core/log.h"

// Collects ended spans and hands them to an exporter in batches: when a
// full batch is waiting, and otherwise every `delay`. The queue is bounded;
// a span that finds it full is dropped, so a slow or absent collector costs
// memory up to the bound and never blocks the code that ends spans.
namespace kovra::tracing {

struct BatchLimits {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
};

class BatchSpanProcessor {
 public:
  // Sends one batch and calls done exactly once with the outcome, from any
  // thread. Must not block.
  using Export = std::function<void(std::vector<log::SpanRecord> batch, std::function<void(Status)> done)>;

  // The periodic export runs on executor, which must stay usable until
  // shutdown() has returned. One export is in flight at a time.
  BatchSpanProcessor(boost::asio::any_io_executor executor, Export exporter, BatchLimits limits);
  ~BatchSpanProcessor();  // shuts down without waiting
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues an ended span; never blocks. Thread-safe.
  void on_end(log::SpanRecord span);

  // Exports everything queued, waiting at most `wait` in all, then stops:
  // later spans are dropped. Thread-safe; later calls return at once.
  void shutdown(std::chrono::milliseconds wait);

  // Spans dropped because the queue was full or the processor stopped.
  uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace kovra::tracing
