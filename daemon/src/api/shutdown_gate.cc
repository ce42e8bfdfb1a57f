#include "api/shutdown_gate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::api {

std::optional<ShutdownGate::Pass> ShutdownGate::enter() {
  // Counted in before the look at the flag, and the closer sets the flag
  // before it looks at the count: one of the two sees the other, so no
  // route slips past a drain that found none inside.
  inside_.fetch_add(1);
  Pass pass(inside_);
  if (closed_->load()) return std::nullopt;
  return pass;
}

boost::asio::awaitable<bool> ShutdownGate::close_and_drain(std::chrono::milliseconds limit) {
  closed_->store(true);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (inside_.load() > 0) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

ShutdownGate& shutdown_gate() {
  static ShutdownGate gate;
  return gate;
}

}  // namespace kovra::api
