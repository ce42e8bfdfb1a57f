#include "tracing/batch_span_processor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::tracing {

namespace asio = boost::asio;

// What the processor shares with export callbacks. An export callback may
// hold this on a gRPC thread after the runtime is gone, so it owns no
// runtime objects (timers, strands): those stay with the processor and its
// periodic task. The executor handle is only used while not stopped.
struct BatchSpanProcessor::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, Export exp, BatchLimits lim)
      : executor(std::move(ex)), exporter(std::move(exp)), limits(lim) {}

  asio::any_io_executor executor;
  Export exporter;
  BatchLimits limits;

  std::mutex mu;
  std::condition_variable idle;  // in_flight became false
  std::deque<log::SpanRecord> queue;
  std::weak_ptr<asio::steady_timer> timer;  // the periodic task's, while it runs
  bool in_flight = false;
  bool export_posted = false;
  bool stopped = false;
  uint64_t dropped = 0;

  // Starts one export of up to a batch when none is in flight. Called with
  // lk held; releases it while the exporter is called.
  void start_export_locked(std::unique_lock<std::mutex>& lk) {
    if (in_flight || queue.empty()) return;
    size_t n = std::min(queue.size(), limits.max_batch);
    std::vector<log::SpanRecord> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    in_flight = true;
    lk.unlock();
    exporter(std::move(batch), [self = shared_from_this()](Status outcome) { self->export_done(outcome); });
    lk.lock();
  }

  void export_done(const Status& outcome) {
    if (!outcome.ok()) {
      // Debug only: a node without a collector would otherwise warn for
      // every batch.
      log::debug("kovra_daemon::tracing", "span export failed", {{"error", outcome.error().message()}});
    }
    std::unique_lock lk(mu);
    in_flight = false;
    idle.notify_all();
    // Another full batch waiting goes out at once, started from the runtime
    // so the completion thread stays free for completions.
    if (!stopped && queue.size() >= limits.max_batch) post_export_locked();
  }

  void post_export_locked() {
    if (export_posted) return;
    export_posted = true;
    asio::post(executor, [self = shared_from_this()] {
      std::unique_lock lk(self->mu);
      self->export_posted = false;
      if (!self->stopped) self->start_export_locked(lk);
    });
  }

  static asio::awaitable<void> run_periodic(std::shared_ptr<State> self) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
      std::lock_guard lk(self->mu);
      self->timer = timer;
      if (self->stopped) co_return;
    }
    while (true) {
      timer->expires_after(self->limits.delay);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::unique_lock lk(self->mu);
      if (self->stopped) co_return;
      self->start_export_locked(lk);
    }
  }
};

BatchSpanProcessor::BatchSpanProcessor(asio::any_io_executor executor, Export exporter, BatchLimits limits)
    : state_(std::make_shared<State>(executor, std::move(exporter), limits)), strand_(asio::make_strand(executor)) {
  asio::co_spawn(strand_, State::run_periodic(state_), asio::detached);
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(std::chrono::milliseconds(0)); }

void BatchSpanProcessor::on_end(log::SpanRecord span) {
  std::unique_lock lk(state_->mu);
  if (state_->stopped || state_->queue.size() >= state_->limits.max_queue) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back(std::move(span));
  // The span may end anywhere, even under a caller's lock: the export
  // starts on the runtime instead.
  if (state_->queue.size() >= state_->limits.max_batch && !state_->in_flight) state_->post_export_locked();
}

void BatchSpanProcessor::shutdown(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  // The periodic task ends at its next wake-up; wake it now. If the
  // runtime no longer runs, the task goes with the runtime.
  asio::post(strand_, [timer = state_->timer] {
    if (auto t = timer.lock()) t->cancel();
  });
  while (true) {
    if (!state_->idle.wait_until(lk, deadline, [&] { return !state_->in_flight; })) break;
    if (state_->queue.empty()) break;
    state_->start_export_locked(lk);
  }
  state_->dropped += state_->queue.size();
  state_->queue.clear();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

}  // namespace kovra::tracing
