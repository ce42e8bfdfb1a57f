#include "runtime/fair_share_lock.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace fair_share_lock_test {

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A lock whose clock is a counter the tasks move on as they "work".
struct Held {
  uint64_t now = 0;
  FairShareLock lock{[this] { return now; }};
  std::vector<std::string> turns;

  // Notes `name` as a turn that held the lock for `cost`, across a
  // suspension.
  asio::awaitable<void> work(std::string name, uint64_t cost) {
    turns.push_back(std::move(name));
    now += cost;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // One request of `caller`: a turn, then it lets go.
  asio::awaitable<void> one_turn(std::string caller, std::string name, uint64_t cost) {
    co_await lock.lock(caller);
    co_await work(std::move(name), cost);
    lock.unlock();
  }
  // A request of `caller` with `rounds` turns, passing between them when
  // told to.
  asio::awaitable<void> turns_of(std::string caller, std::string name, int rounds, uint64_t cost) {
    co_await lock.lock(caller);
    for (int r = 0; r < rounds; ++r) {
      if (r > 0 && lock.end_turn()) co_await lock.pass();
      co_await work(name, cost);
    }
    lock.unlock();
  }
};

struct Waiting {
  std::string caller, name;
  uint64_t cost;
};

// Caller "a" holds the lock first; everyone in `waiting` asks while it
// does, in that order. The holder works `rounds` turns of cost 1.
std::vector<std::string> turns_taken(int rounds, const std::vector<Waiting>& waiting) {
  asio::io_context ctx;
  Held held;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await held.lock.lock("a");
    for (const Waiting& w : waiting) asio::co_spawn(ctx, held.one_turn(w.caller, w.name, w.cost), rethrow);
    for (int i = 0; i < 3; ++i) co_await asio::post(ctx, asio::use_awaitable);
    for (int r = 0; r < rounds; ++r) {
      if (r > 0 && held.lock.end_turn()) co_await held.lock.pass();
      co_await held.work("a1", 1);
    }
    held.lock.unlock();
  }, rethrow);
  ctx.run();
  return held.turns;
}

TEST(FairShareLock, CallersShareTheLockByTheTimeTheyHoldItWhateverEachHasQueued) {
  struct Case {
    const char* what;
    int rounds;
    std::vector<Waiting> waiting;
    std::vector<std::string> turns;
  };
  const std::vector<Case> cases = {
      {"a holder that passes goes on before its caller's other requests, after every other caller", 2,
       {{"a", "a2", 1}, {"a", "a3", 1}, {"b", "b1", 1}, {"c", "c1", 1}},
       {"a1", "b1", "c1", "a1", "a2", "a3"}},
      {"a caller behind many requests of another waits one turn of it", 1,
       {{"a", "a2", 1}, {"a", "a3", 1}, {"a", "a4", 1}, {"b", "b1", 1}, {"b", "b2", 1}},
       {"a1", "b1", "a2", "b2", "a3", "a4"}},
      {"a caller whose turns hold the lock longer waits while the others catch up", 3,
       {{"b", "b1", 5}, {"b", "b2", 5}, {"c", "c1", 1}, {"c", "c2", 1}},
       {"a1", "b1", "c1", "a1", "c2", "a1", "b2"}},
      {"with only its own caller's requests waiting, the holder keeps the lock", 3,
       {{"a", "a2", 1}, {"a", "a3", 1}},
       {"a1", "a1", "a1", "a2", "a3"}},
      {"with nobody waiting, the holder keeps the lock", 2, {}, {"a1", "a1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turns_taken(c.rounds, c.waiting), c.turns) << c.what;
  }
}

TEST(FairShareLock, ACallerBackFromAPauseWaitsOnlyForTheTurnInProgress) {
  asio::io_context ctx;
  Held held;
  // "a" and "b" keep the lock busy in turns of 4; "c" asks in the middle
  // of a's third turn, having held it once long ago.
  asio::co_spawn(ctx, held.one_turn("c", "c-before", 2), rethrow);
  asio::co_spawn(ctx, held.turns_of("a", "a", 6, 4), rethrow);
  asio::co_spawn(ctx, held.turns_of("b", "b", 6, 4), rethrow);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    while (std::count(held.turns.begin(), held.turns.end(), "a") < 3) co_await asio::post(ctx, asio::use_awaitable);
    co_await held.one_turn("c", "c", 1);
  }, rethrow);
  ctx.run();
  const std::vector<std::string> expected = {"c-before", "a", "b", "a", "b", "a", "c", "b", "a", "b", "a", "b", "a", "b"};
  EXPECT_EQ(held.turns, expected);
}

TEST(FairShareLock, CallersBackFromAPauseGoFirstOnceEachWhileAnotherWaits) {
  asio::io_context ctx;
  Held held;
  // "b" has held the lock before; "a" then holds one long turn, "b" asks
  // at its start, and "x" and "y", never seen, in its middle. "x" asks
  // again while "y" holds: its turn ended past b's tag.
  asio::co_spawn(ctx, held.one_turn("b", "b-before", 2), rethrow);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await held.lock.lock("a");
    asio::co_spawn(ctx, held.one_turn("b", "b", 4), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    held.now += 10;
    for (const char* newcomer : {"x", "y"}) asio::co_spawn(ctx, held.one_turn(newcomer, newcomer, 4), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    co_await held.work("a", 0);
    held.lock.unlock();
    while (std::count(held.turns.begin(), held.turns.end(), "y") == 0) co_await asio::post(ctx, asio::use_awaitable);
    co_await held.one_turn("x", "x-again", 1);
  }, rethrow);
  ctx.run();
  EXPECT_EQ(held.turns, (std::vector<std::string>{"b-before", "a", "x", "y", "b", "x-again"}));
}

TEST(FairShareLock, TheHolderIsToldWhetherAnotherCallerGoesFirstAndWhetherItIsBackFromAPause) {
  asio::io_context ctx;
  Held held;
  struct Seen {
    bool goes_first, back_from_pause;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  bool a_back_from_pause = true;
  auto look = [&] {
    const bool back = held.lock.returning_caller_waits();
    seen.push_back({held.lock.end_turn(), back});
  };
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await held.lock.lock("a");
    look();  // nobody waits
    asio::co_spawn(ctx, held.one_turn("a", "a2", 1), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    held.now += 1;
    look();  // only its own caller's request
    asio::co_spawn(ctx, held.one_turn("b", "b1", 1), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    held.now += 1;
    look();  // another caller, never seen: put at this turn's time
    held.lock.unlock();
    // "b" holds now, and a's other request waits, tagged with where a's
    // turn ended.
    while (held.turns.empty()) co_await asio::post(ctx, asio::use_awaitable);
    a_back_from_pause = held.lock.returning_caller_waits();
  }, rethrow);
  ctx.run();
  EXPECT_EQ(seen, (std::vector<Seen>{{false, false}, {false, false}, {true, true}}));
  EXPECT_FALSE(a_back_from_pause);
  // "a" was just served, so "b" goes first.
  EXPECT_EQ(held.turns, (std::vector<std::string>{"b1", "a2"}));
}

TEST(FairShareLock, ATurnGivenUpIsHandedOverAtOnceAndRegainedOrForsaken) {
  asio::io_context ctx;
  Held held;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await held.lock.lock("a");
    asio::co_spawn(ctx, held.one_turn("b", "b", 1), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    // Given up without waiting: "b" holds the lock before "a" asks back.
    auto ticket = held.lock.give_up();
    co_await asio::post(ctx, asio::use_awaitable);
    co_await asio::post(ctx, asio::use_awaitable);
    co_await held.lock.regain(ticket);
    held.turns.push_back("a again");
    // Given up again while "c" waits, then forsaken: its turn, when "c" is
    // done, goes on, and the lock is free.
    asio::co_spawn(ctx, held.one_turn("c", "c", 1), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    held.lock.forsake(held.lock.give_up());
    while (held.turns.size() < 3) co_await asio::post(ctx, asio::use_awaitable);
    co_await held.one_turn("z", "z", 1);
  }, rethrow);
  ctx.run();
  EXPECT_EQ(held.turns, (std::vector<std::string>{"b", "a again", "c", "z"}));
}

}  // namespace fair_share_lock_test
}  // namespace kovra::runtime
