// Reputation updates under many concurrent callers: the file is written
// behind them, far fewer times than there are updates, and once the
// background writes are done it holds every change.

#include "api/reputation_updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "network/reputation_file.h"

namespace kovra::api {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReputationUpdates, ConcurrentUpdatesShareWritesAndTheFileEndsWithEveryChange) {
  const std::string path = ::testing::TempDir() + "reputation_updates_concurrent.json";
  std::filesystem::remove(path);
  AppState state = make_app_state(path);
  // Enough records that one write takes a while, as on a busy node.
  {
    auto store = state.reputation->try_lock().value();
    for (int i = 0; i < 3000; ++i) store->update("seed-" + std::to_string(i));
  }
  constexpr int kCallers = 300;
  boost::asio::io_context ctx;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string key = "key-" + std::to_string(i);
          if (i % 2 == 0) {
            co_await record_reputation_failure(state, key);
          } else {
            co_await record_reputation_success(state, key, 10.0);
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  // run() returns once the background writes have ended too.
  for (auto& t : threads) t.join();

  const uint64_t writes = state.reputation_file->writes();
  EXPECT_GE(writes, 1u);
  EXPECT_LT(writes, kCallers / 4u) << "saves are coalesced, not one per update";
  auto final_map = network::parse_node_reputations(read_file(path));
  ASSERT_TRUE(final_map.ok());
  EXPECT_EQ(final_map.value().size(), 3000u + kCallers);
  EXPECT_EQ(final_map.value().at("key-0").failure_count, 1u);
  EXPECT_EQ(final_map.value().at("key-1").success_count, 1u);
}

}  // namespace
}  // namespace kovra::api
