#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/core/async_stream.h"

namespace kovra::p2p {
namespace signal_test {

// Several coroutines waiting on one signal: none wakes before notify(),
// each wakes exactly once per notify(). A waiter that arrives must not
// disturb those already waiting, or they wake each other in a busy loop.
TEST(Signal, WakesEveryWaiterOnceAndOnlyOnNotify) {
  asio::io_context io;
  Signal signal(io.get_executor());
  int wakes[3] = {0, 0, 0};
  bool stop = false;
  // Runs every handler that is ready, and those they make ready, without a
  // clock: a loaded machine must not change what the test sees.
  auto settle = [&io] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  for (int& w : wakes) {
    asio::co_spawn(
        io,
        [&signal, &stop, &w]() -> asio::awaitable<void> {
          while (!stop) {
            co_await signal.wait();
            ++w;
          }
        },
        asio::detached);
  }
  settle();
  for (int w : wakes) EXPECT_EQ(w, 0);
  signal.notify();
  settle();
  for (int w : wakes) EXPECT_EQ(w, 1);
  stop = true;
  signal.notify();
  settle();
  for (int w : wakes) EXPECT_EQ(w, 2);
  EXPECT_TRUE(io.stopped() || io.poll() == 0);
}

}  // namespace signal_test
}  // namespace kovra::p2p
