/*
 * Checks that a span given to in_span shows up on the log lines of the coroutine it wraps and
 * stays off those of coroutines run in between. The fixture points the log's sinks at itself and
 * keeps what arrives; a test runs its coroutines to the end on an io_context, then compares the
 * span keys kept for each message with text built by keys() and named(). The helper coroutines
 * suspend between log lines, because a span can only leak or get lost where other handlers get a
 * turn.
 */
#include "runtime/span_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/bounded_channel.h"

namespace kovra::runtime {
namespace span_executor_test {

using log::Level;
using log::Span;

// Collects log lines (from any thread) as message -> the line's span keys.
class SpanCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::parse_filter("trace"));
    log::set_sink([this](std::string_view line) {
      std::string l(line);
      auto m = l.find("\"message\":\"");
      auto m_end = l.find('"', m + 11);
      auto t = l.find("\"target\":\"t\"");
      std::lock_guard lock(mu_);
      // The offsets are the lengths of the texts searched for: 11 for the message key with its
      // opening quote, 12 for the target. The span keys are what follows the target, less the
      // line's last character (hence 13), so a line without spans leaves an empty string. This
      // holds only for messages without quotes logged to target "t".
      seen_.emplace_back(l.substr(m + 11, m_end - m - 11), l.substr(t + 12, l.size() - t - 13));
    });
    log::set_span_sink([this](log::SpanRecord r) {
      std::lock_guard lock(mu_);
      ended_.push_back(std::move(r));
    });
  }
  void TearDown() override {
    // The sinks hold this, so they are cleared before the fixture is destroyed. The filter is put
    // back because SetUp, and one test itself, change it.
    log::set_sink({});
    log::set_span_sink({});
    log::set_filter(*log::parse_filter("info"));
  }

  // The span keys logged with each message; a message logged twice fails.
  std::map<std::string, std::string> by_message() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [msg, keys] : seen_) EXPECT_TRUE(out.emplace(msg, keys).second) << msg;
    return out;
  }

  // The stack is given outermost first: for c and inner, "span" is inner, the last one, and
  // "spans" lists c, then inner. An empty stack gives no keys at all, not an empty list.
  static std::string keys(std::vector<std::string> stack) {
    if (stack.empty()) return "";
    std::string out = ",\"span\":" + stack.back() + ",\"spans\":[";
    for (size_t i = 0; i < stack.size(); ++i) out += (i ? "," : "") + stack[i];
    return out + "]";
  }
  static std::string named(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

  // Guards seen_ and ended_ while coroutines run; the tests read ended_ without it, but only after
  // run() has returned.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<log::SpanRecord> ended_;
};

// Goes to the back of the executor's queue, so handlers already waiting there run before the
// caller resumes.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Logs, suspends twice (a posted yield and a timer), logs between.
asio::awaitable<void> worker(std::string who) {
  log::info("t", who + ".1");
  co_await yield_once();
  log::info("t", who + ".2");
  co_await sleep_ms(1);
  log::info("t", who + ".3");
}

asio::awaitable<int> nested(std::string who) {
  log::info("t", who + ".outer.before");
  int r = co_await in_span(Span(Level::kInfo, "t", "inner"), [](std::string w) -> asio::awaitable<int> {
    log::info("t", w + ".inner.1");
    co_await yield_once();
    log::info("t", w + ".inner.2");
    co_return 42;
  }(who));
  log::info("t", who + ".outer.after");
  co_return r;
}

TEST_F(SpanCapture, InterleavedCoroutinesSeeOnlyTheirOwnSpans) {
  asio::io_context io;
  int nested_result = 0;
  auto spanned = [&](std::string who) -> asio::awaitable<void> {
    co_await in_span(Span(Level::kInfo, "t", who), worker(who));
    log::info("t", who + ".caller");  // the caller is outside the span again
  };
  asio::co_spawn(io, spanned("a"), asio::detached);
  asio::co_spawn(io, worker("plain"), asio::detached);
  asio::co_spawn(io, spanned("b"), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    nested_result = co_await in_span(Span(Level::kInfo, "t", "c"), nested("c"));
  }, asio::detached);
  io.run();

  auto lines = by_message();
  for (const std::string who : {"a", "b"}) {
    for (const char* step : {".1", ".2", ".3"}) EXPECT_EQ(lines[who + step], keys({named(who)})) << who << step;
    EXPECT_EQ(lines[who + ".caller"], "");
  }
  for (const char* step : {"plain.1", "plain.2", "plain.3"}) EXPECT_EQ(lines[step], "") << step;
  EXPECT_EQ(lines["c.outer.before"], keys({named("c")}));
  EXPECT_EQ(lines["c.inner.1"], keys({named("c"), named("inner")}));
  EXPECT_EQ(lines["c.inner.2"], keys({named("c"), named("inner")}));
  EXPECT_EQ(lines["c.outer.after"], keys({named("c")}));
  EXPECT_EQ(nested_result, 42);

  // Every span ended when its coroutine finished; the inner one is the
  // child of its caller's span.
  std::map<std::string, log::SpanRecord> ended;
  for (auto& r : ended_) ended.emplace(r.name, r);
  // One record each for a, b, c and inner; the plain worker has no span and adds none.
  ASSERT_EQ(ended.size(), 4u);
  ASSERT_TRUE(ended["inner"].parent_span_id.has_value());
  EXPECT_EQ(*ended["inner"].parent_span_id, ended["c"].span_id);
  EXPECT_EQ(ended["inner"].trace_id, ended["c"].trace_id);
  EXPECT_FALSE(ended["a"].parent_span_id.has_value());
  EXPECT_NE(ended["a"].trace_id, ended["b"].trace_id);
}

TEST_F(SpanCapture, SpansHoldAcrossThreadsOfOneRuntime) {
  asio::io_context io;
  constexpr int kTasks = 24;
  for (int i = 0; i < kTasks; ++i) {
    std::string who = "w" + std::to_string(i);
    // Both the span and the worker get copies of who, since the loop's string is gone before any
    // thread calls run().
    asio::co_spawn(io, in_span(Span(Level::kInfo, "t", who), worker(who)), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  auto lines = by_message();
  EXPECT_EQ(lines.size(), 3u * kTasks);
  for (int i = 0; i < kTasks; ++i) {
    std::string who = "w" + std::to_string(i);
    for (const char* step : {".1", ".2", ".3"}) EXPECT_EQ(lines[who + step], keys({named(who)})) << who << step;
  }
}

asio::awaitable<void> send_seven(ChannelSender<int>& tx) {
  // Only a parked receiver is woken by the send, and that wake-up, started under the sender's
  // span, is what the test is about.
  co_await yield_once();  // let the receiver park first
  auto sent = co_await tx.send(7);
  EXPECT_TRUE(sent.ok());
  log::info("t", "sent");
}

TEST_F(SpanCapture, ChannelWakeupDoesNotCarryTheSendersSpan) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_channel<int>(1);
  asio::co_spawn(io, [&rx = rx]() -> asio::awaitable<void> {
    std::optional<int> got = co_await rx.receive();
    log::info("t", "received " + std::to_string(got.value_or(-1)));
  }, asio::detached);
  asio::co_spawn(io, in_span(Span(Level::kInfo, "t", "sender"), send_seven(tx)), asio::detached);
  io.run();
  auto lines = by_message();
  EXPECT_EQ(lines["sent"], keys({named("sender")}));
  EXPECT_EQ(lines["received 7"], "");
}

TEST_F(SpanCapture, ErrorsAndDisabledSpansPassThrough) {
  // Target quiet now needs warn, so the info span "hidden" is disabled, while the worker's own
  // lines go to "t" and still pass.
  log::set_filter(*log::parse_filter("info,quiet=warn"));
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await in_span(Span(Level::kInfo, "quiet", "hidden"), worker("q"));
    try {
      // The throw comes after a suspension, so the exception has to travel back through co_spawn
      // to reach the catch.
      co_await in_span(Span(Level::kInfo, "t", "failing"), []() -> asio::awaitable<void> {
        co_await yield_once();
        throw std::runtime_error("boom");
      }());
    } catch (const std::runtime_error&) {
      caught = true;
    }
    log::info("t", "after failure");
  }, asio::detached);
  io.run();
  EXPECT_TRUE(caught);
  auto lines = by_message();
  EXPECT_EQ(lines["q.2"], "");
  EXPECT_EQ(lines["after failure"], "");
  // The disabled span leaves no record, while the one left by an exception is still ended and
  // reported.
  ASSERT_EQ(ended_.size(), 1u);
  EXPECT_EQ(ended_[0].name, "failing");
}

}  // namespace span_executor_test
}  // namespace kovra::runtime
