#include "p2p/noise/crypto_thread.h"

#include <chrono>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::p2p::noise {

asio::execution_context::id CryptoThread::id;

CryptoThread::CryptoThread(asio::execution_context& context) : asio::execution_context::service(context) {}

CryptoThread::~CryptoThread() { shutdown(); }

CryptoThread& CryptoThread::of(const asio::any_io_executor& ex) {
  return asio::use_service<CryptoThread>(asio::query(ex, asio::execution::context));
}

bool CryptoThread::helps() {
  static const bool several_cores = std::thread::hardware_concurrency() > 1;
  return several_cores;
}

asio::awaitable<void> CryptoThread::run(std::function<void()> job) {
  auto initiate = [this](auto handler, std::function<void()> job) {
    auto ex = asio::get_associated_executor(handler);
    asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    submit(Task{std::move(job), asio::any_completion_handler<void()>(std::move(handler)), std::move(work)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable,
                                                                         std::move(job));
}

void CryptoThread::submit(Task task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  // Once the context shuts down nothing runs; the task waits to be dropped.
  if (stopping_) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  const bool asleep = asleep_;
  lock.unlock();
  if (asleep) wake_.notify_one();
}

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void CryptoThread::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // A bulk transfer hands over its next batch within a few hundred
      // microseconds; waking a sleeping thread costs tens of them, about
      // as much as sealing the batch. Wait awake for a while first.
      // With few cores, waiting awake would take one the loops need.
      static const bool spin = std::thread::hardware_concurrency() >= 4;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + (spin ? kSpin : std::chrono::microseconds(0));
      while (queued_.load(std::memory_order_acquire) == 0 && !stop_requested_.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) cpu_relax();
      }
      lock.lock();
      asleep_ = true;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      asleep_ = false;
    }
    if (stopping_) return;
    // Moved by construction only: assigning an any_completion_handler
    // recurses without end in this Asio version.
    Task task(std::move(queue_.front()));
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    task.job();
    task.job = nullptr;
    // The context's own queue outlives this service's shutdown, which
    // waits for this thread: posting is safe even while it shuts down.
    asio::post(task.work, [done = std::move(task.done)]() mutable { std::move(done)(); });
    lock.lock();
  }
}

void CryptoThread::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  // dropped (and the coroutines its tasks own) go here, on the thread
  // that shuts the context down, not on the crypto thread.
}

}  // namespace kovra::p2p::noise
