#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kovra::p2p::noise {

namespace asio = boost::asio;

// One thread beside an event loop that seals (or opens) big batches of
// Noise frames, so the loop thread can write the previous batch to the
// socket meanwhile. There is one per execution context, started with its
// first job; jobs run one after another in the order given.
//
// A job's coroutine resumes on its own executor once the job has run.
// When the context shuts down, the job running is finished first and the
// jobs still queued are dropped unrun, together with the coroutines that
// wait for them: a job never touches memory its owner has freed.
class CryptoThread : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CryptoThread(asio::execution_context& context);
  ~CryptoThread() override;

  // The thread of ex's execution context.
  static CryptoThread& of(const asio::any_io_executor& ex);

  // False on a single core, where handing work to another thread only
  // adds switches between the two.
  static bool helps();

  // Runs job on the thread and resumes the caller when it is done. job
  // must not throw. The caller's other work goes on while it waits, so
  // job may only touch what nothing else uses until then.
  asio::awaitable<void> run(std::function<void()> job);

 private:
  struct Task {
    std::function<void()> job;
    asio::any_completion_handler<void()> done;
    asio::any_io_executor work;  // keeps the caller's loop running until done
  };
  void shutdown() override;
  void submit(Task task);
  void serve();

  static constexpr std::chrono::microseconds kSpin{300};

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the thread's wait while awake
  bool asleep_ = false;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
  std::thread thread_;
};

}  // namespace kovra::p2p::noise
