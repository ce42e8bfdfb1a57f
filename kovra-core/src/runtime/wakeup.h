#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kovra::runtime {

namespace asio = boost::asio;

// A parked completion handler of a suspended coroutine (a lock or channel
// wait), kept together with its executor. While parked it counts as
// outstanding work, so the io_context does not return from run() under a
// task that is merely waiting for another task.
//
// Resuming never runs the handler inline: it is posted to its own executor,
// so a caller that wakes a waiter while holding an internal mutex cannot
// re-enter that mutex.
template <typename... Args>
class Wakeup {
 public:
  template <typename Handler>
  explicit Wakeup(Handler&& handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  Wakeup(Wakeup&&) noexcept = default;
  Wakeup& operator=(Wakeup&&) noexcept = default;

  // Schedules the handler with the given values. Call at most once.
  void resume(Args... args) {
    auto executor = std::move(executor_);
    asio::post(executor, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace kovra::runtime
