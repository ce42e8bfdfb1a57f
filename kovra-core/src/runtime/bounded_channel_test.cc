/*
 * Drives the channel through its two handles and checks the outcome of each path: sent, full,
 * closed, ended and timed out. Apart from the first test, senders and receivers run as coroutines
 * on an io_context. Several tests call ctx.poll() first, which runs the coroutines until they
 * park, so that the parked state can be checked before a dropped handle or a receive lets
 * ctx.run() finish. Coroutines capture many locals by reference, so those locals must outlive the
 * run.
 */
#include "runtime/bounded_channel.h"

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace bounded_channel_test {

// Completion handler for co_spawn: an exception that escapes a coroutine is thrown again out of
// the context's run() or poll() instead of being lost.
void rethrow_failure(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST(BoundedChannel, TrySendFillsToCapacityThenHandsTheItemBack) {
  auto [tx, rx] = make_bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).ok());
  SendOutcome<std::unique_ptr<int>> full = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(full.status, SendStatus::kFull);
  EXPECT_EQ(full.error_text(), "channel full");
  // The optional must be filled and the pointer inside it non-null: the refused item itself has to
  // come back.
  ASSERT_TRUE(full.unsent && *full.unsent);
  EXPECT_EQ(**full.unsent, 3);
  EXPECT_EQ(*rx.try_receive().value(), 1);
  EXPECT_TRUE(tx.try_send(std::move(*full.unsent)).ok());
  EXPECT_EQ(*rx.try_receive().value(), 2);
  EXPECT_EQ(*rx.try_receive().value(), 3);
  EXPECT_FALSE(rx.try_receive());
}

TEST(BoundedChannel, ParkedSendersEnterInOrderAsRoomAppears) {
  asio::io_context ctx;
  auto [tx, rx] = make_bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).ok());
  std::vector<int> sent;
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(ctx, [&, i, tx = tx]() mutable -> asio::awaitable<void> {
      SendOutcome<int> out = co_await tx.send(i);
      EXPECT_TRUE(out.ok());
      sent.push_back(i);
    }, rethrow_failure);
  }
  ctx.poll();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(tx.try_send(9).status, SendStatus::kFull) << "room is promised to parked senders";
  std::vector<int> got;
  asio::co_spawn(ctx, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) got.push_back((co_await rx.receive()).value());
  }, rethrow_failure);
  ctx.run();
  // The first receive takes 0 and moves the parked 1 into the freed slot, the next takes 1 and
  // moves in 2, and so on, so the buffer stays full until nobody is parked.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedChannel, DroppingTheReceiverClosesAndReturnsParkedItems) {
  asio::io_context ctx;
  auto channel = make_bounded_channel<std::string>(1);
  auto tx = channel.first;
  std::optional<ChannelReceiver<std::string>> rx(std::move(channel.second));
  ASSERT_TRUE(tx.try_send("queued").ok());
  std::optional<SendOutcome<std::string>> parked;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { parked = co_await tx.send("waiting"); }, rethrow_failure);
  ctx.poll();
  EXPECT_FALSE(parked);
  // Resumes the parked send with its own item. "queued" was already accepted, so it is destroyed
  // with the buffer and not returned.
  rx.reset();
  ctx.run();
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->status, SendStatus::kClosed);
  EXPECT_EQ(parked->error_text(), "channel closed");
  EXPECT_EQ(parked->unsent.value(), "waiting");
  EXPECT_TRUE(tx.is_closed());
  SendOutcome<std::string> later = tx.try_send("late");
  EXPECT_EQ(later.status, SendStatus::kClosed);
  EXPECT_EQ(later.unsent.value(), "late");
}

TEST(BoundedChannel, ReceiverDrainsThenSeesTheEndWhenEverySenderIsGone) {
  asio::io_context ctx;
  auto channel = make_bounded_channel<int>(4);
  std::optional<ChannelSender<int>> tx(std::move(channel.first));
  auto rx = std::move(channel.second);
  ChannelSender<int> second = *tx;
  ASSERT_TRUE(tx->try_send(1).ok());
  std::vector<std::optional<int>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) got.push_back(co_await rx.receive());
  }, rethrow_failure);
  ctx.poll();
  ASSERT_EQ(got.size(), 1u);  // the second receive is parked
  // Takes the sender count from 2 to 1; parked receives are ended only at 0.
  tx.reset();
  ctx.poll();
  EXPECT_EQ(got.size(), 1u) << "one sender is still alive";
  { ChannelSender<int> last = std::move(second); }
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(BoundedChannel, ManyProducersOnManyThreadsKeepEachProducersOrder) {
  asio::io_context ctx;
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(8);
  constexpr int kProducers = 6, kItems = 2000;
  // Each producer owns a copy of the sender, so once the original is dropped below, the channel
  // ends when the last producer finishes.
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(ctx, [p, tx = tx]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        // Mixes both ways of sending. A refused try_send is followed by send() of the same pair
        // before i moves on, so the producer's order holds.
        if (i % 3 == 0 && tx.try_send({p, i}).ok()) continue;
        EXPECT_TRUE((co_await tx.send({p, i})).ok());
      }
    }, rethrow_failure);
  }
  { auto drop = std::move(tx); }
  std::map<int, int> next;
  int total = 0;
  asio::co_spawn(ctx, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (auto item = co_await rx.receive()) {
      // A missing key starts at 0, so each producer's numbers must arrive as 0, 1, 2 without a gap
      // or repeat.
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
  }, rethrow_failure);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kProducers * kItems);
}

TEST(BoundedChannel, ReceiveForGivesUpInTimeAndNeverLosesALaterItem) {
  asio::io_context ctx;
  auto [tx, rx] = make_bounded_channel<int>(4);
  std::vector<std::optional<int>> got;
  asio::co_spawn(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> {
    // Nothing there: the wait ends empty after its time-out.
    const auto start = std::chrono::steady_clock::now();
    got.push_back(co_await rx.receive_for(std::chrono::milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // An item that is sent while the wait runs ends it at once.
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    // Fires at about 10 ms, while the receive below is parked, so 7 goes straight to it.
    later.async_wait([&](const boost::system::error_code&) { EXPECT_TRUE(tx.try_send(7).ok()); });
    got.push_back(co_await rx.receive_for(std::chrono::seconds(5)));
    // One that comes after a time-out waits for the next receive.
    got.push_back(co_await rx.receive_for(std::chrono::milliseconds(1)));
    EXPECT_TRUE(tx.try_send(8).ok());
    // 8 is already buffered, so this returns it without starting the timer. Had the timed-out wait
    // stayed parked, 8 would have gone to that one.
    got.push_back(co_await rx.receive_for(std::chrono::milliseconds(1)));
  }, rethrow_failure);
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 7, std::nullopt, 8}));
}

}  // namespace bounded_channel_test
}  // namespace kovra::runtime
