#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"
#include "runtime/wakeup.h"

namespace kovra::runtime {

namespace detail {
template <typename R>
struct BlockingResult {
  using type = Result<R>;
};
template <>
struct BlockingResult<void> {
  using type = Status;
};
template <typename R>
struct BlockingResult<Result<R>> {
  using type = Result<R>;
};
}  // namespace detail

// Threads for work that blocks (file writes, SQLite, DNS): the asynchronous
// threads hand a function over and suspend until it has run.
//
//   Status st = co_await pool.run([&] { return write_file_atomically(p, text, 0600); });
//
// The result is the function's own Result, or Result<R> / Status for a
// function returning R / void. A function that throws gives the error
// "blocking task failed: <what>". The caller resumes on its own executor.
// The function's captures must stay valid until it has run. Pass a named
// job, not a capturing lambda written inside the co_await expression: GCC
// 12 destroys such a temporary twice.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the functions already handed over, then joins the threads.
  ~BlockingPool();
  // Returns once every function handed over so far has run and posted its
  // result back. An owner that stops an io_context while a coroutine on it
  // waits here must call this before destroying the context: the result
  // is posted to the context's executor.
  void wait_idle();

  template <typename F>
  auto run(F f) -> asio::awaitable<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
    using Out = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
    // Not a coroutine itself: the job moves straight into the initiation.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(
        [this, f = std::move(f)](auto handler) mutable {
          started();
          asio::post(pool_, [this, wakeup = Wakeup<Out>(std::move(handler)), f = std::move(f)]() mutable {
            wakeup.resume(invoke_catching<Out>(f));
            finished();
          });
        },
        asio::use_awaitable);
  }

 private:
  template <typename Out, typename F>
  static Out invoke_catching(F& f) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        return Out();
      } else {
        return Out(f());
      }
    } catch (const std::exception& e) {
      return Out(Error(std::string("blocking task failed: ") + e.what()));
    } catch (...) {
      return Out(Error("blocking task failed"));
    }
  }

  void started();
  void finished();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  asio::thread_pool pool_;
};

// The process-wide pool (8 threads), created on first use and joined at exit.
BlockingPool& blocking_pool();

}  // namespace kovra::runtime
