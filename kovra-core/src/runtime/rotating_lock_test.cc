#include "runtime/rotating_lock.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace rotating_lock_test {

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A task that takes one turn for `caller`, notes `name`, and lets go.
asio::awaitable<void> one_turn(RotatingLock& lock, std::string caller, std::string name,
                               std::vector<std::string>& turns) {
  co_await lock.lock(caller);
  turns.push_back(name);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across a suspension
  lock.unlock(caller);
}

// The first holder is caller "a"'s; behind it wait two more of "a"'s,
// then one each of "b" and "c", spawned in that order. The holder works
// in `rounds` turns, passing between them.
std::vector<std::string> turns_taken(int rounds, const std::vector<std::pair<std::string, std::string>>& waiting) {
  asio::io_context ctx;
  RotatingLock lock;
  std::vector<std::string> turns;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await lock.lock("a");
    // Everyone else asks while this holds the lock.
    for (const auto& [caller, name] : waiting) asio::co_spawn(ctx, one_turn(lock, caller, name, turns), rethrow);
    for (int i = 0; i < 3; ++i) co_await asio::post(ctx, asio::use_awaitable);
    for (int r = 0; r < rounds; ++r) {
      turns.push_back("a1");
      if (r + 1 < rounds) co_await lock.pass("a");
    }
    lock.unlock("a");
  }, rethrow);
  ctx.run();
  return turns;
}

TEST(RotatingLock, CallersTakeTurnsInRotationWhateverEachHasQueued) {
  struct Case {
    const char* what;
    int rounds;
    std::vector<std::pair<std::string, std::string>> waiting;
    std::vector<std::string> turns;
  };
  const std::vector<Case> cases = {
      {"a holder that passes goes on before its caller's other requests, after every other caller", 2,
       {{"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"c", "c1"}},
       {"a1", "b1", "c1", "a1", "a2", "a3"}},
      {"a caller behind many requests of another waits one turn of it", 1,
       {{"a", "a2"}, {"a", "a3"}, {"a", "a4"}, {"b", "b1"}, {"b", "b2"}},
       {"a1", "b1", "a2", "b2", "a3", "a4"}},
      {"with only its own caller's requests waiting, a pass keeps the lock", 3,
       {{"a", "a2"}, {"a", "a3"}},
       {"a1", "a1", "a1", "a2", "a3"}},
      {"with nobody waiting, a pass keeps the lock", 2, {}, {"a1", "a1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turns_taken(c.rounds, c.waiting), c.turns) << c.what;
  }
}

TEST(RotatingLock, OthersWaitingCountsOnlyOtherCallers) {
  asio::io_context ctx;
  RotatingLock lock;
  std::vector<std::string> turns;
  std::vector<bool> seen;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await lock.lock("a");
    seen.push_back(lock.others_waiting("a"));
    asio::co_spawn(ctx, one_turn(lock, "a", "a2", turns), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    seen.push_back(lock.others_waiting("a"));
    seen.push_back(lock.others_waiting("b"));
    asio::co_spawn(ctx, one_turn(lock, "b", "b1", turns), rethrow);
    co_await asio::post(ctx, asio::use_awaitable);
    seen.push_back(lock.others_waiting("a"));
    lock.unlock("a");
  }, rethrow);
  ctx.run();
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true}));
  // "a" was just served, so "b" goes first.
  EXPECT_EQ(turns, (std::vector<std::string>{"b1", "a2"}));
}

}  // namespace rotating_lock_test
}  // namespace kovra::runtime
