#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

// Spans for coroutines.
//
// A coroutine interleaves with others on one thread, so a span entered with
// a scoped guard would leak into whatever runs while the coroutine is
// suspended. Instead the span stack travels with the coroutine's executor:
// every handler that resumes the coroutine runs through SpanExecutor, which
// installs the stack for exactly that run and restores the previous one
// afterwards. Work the coroutine starts inherits the stack through
// `co_await this_coro::executor`.
//
//   co_await runtime::in_span(log::Span(log::Level::kInfo, "kovra_daemon",
//                                       "process_work_request", {{"id", id}}),
//                             process(state, request));
//
// A coroutine that is resumed inline by asio::dispatch from inside a spanned
// handler runs under that span until it suspends; the runtime's channels and
// locks post their wake-ups, so they never do this.
namespace kovra::runtime {

namespace asio = boost::asio;

// An executor that runs every function under a fixed span stack.
class SpanExecutor {
 public:
  SpanExecutor(asio::any_io_executor inner, log::SpanStack stack)
      : inner_(std::move(inner)), stack_(std::move(stack)) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const log::SpanStack& stack() const noexcept { return stack_; }

  template <typename Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <typename Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value
  SpanExecutor require(const Property& p) const {
    return SpanExecutor(asio::any_io_executor(asio::require(inner_, p)), stack_);
  }

  template <typename Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
  SpanExecutor prefer(const Property& p) const {
    return SpanExecutor(asio::any_io_executor(asio::prefer(inner_, p)), stack_);
  }

  template <typename F>
  void execute(F f) const {
    inner_.execute([stack = stack_, f = std::move(f)]() mutable {
      log::SpanStack::Installed entered(stack);
      std::move(f)();
    });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.stack_.same_as(b.stack_);
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  log::SpanStack stack_;
};

// Runs body with span entered on top of the caller's spans and returns its
// result. The caller's own spans are reinstalled when it resumes, so the
// caller never sees span. A disabled span runs body unchanged.
template <typename T>
asio::awaitable<T> in_span(log::Span span, asio::awaitable<T> body) {
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  log::SpanStack outer = log::SpanStack::current();
  SpanExecutor inside(caller, outer.with(span));
  // co_spawn hands the result back with dispatch; binding the caller's
  // own stack keeps the inner span from leaking into the caller when that
  // dispatch runs inline.
  auto resume = asio::bind_executor(SpanExecutor(caller, std::move(outer)), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(inside, std::move(body), std::move(resume));
  } else {
    T result = co_await asio::co_spawn(inside, std::move(body), std::move(resume));
    co_return result;
  }
}

}  // namespace kovra::runtime
