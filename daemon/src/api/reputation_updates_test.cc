// Reputation updates under many concurrent callers: the file is written
// behind them, far fewer times than there are updates, and once the
// background writes are done it holds every change.

#include "api/reputation_updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/reputation_file.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kovra::api {
namespace reputation_updates_test {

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

// A node whose file is large keeps its writes to the rate under a stream
// of updates that never pauses: each write of the file is followed by a
// gap as long as its bytes take at the rate, so the bytes written stay
// within rate x elapsed time (plus the one write that opens the stream),
// and no save's text is held once it is written.
TEST(ReputationUpdates, AStreamOfUpdatesOnALargeFileIsWrittenAtTheRate) {
  const std::string path = ::testing::TempDir() + "reputation_updates_paced.json";
  std::filesystem::remove(path);
  AppStateInputs in;
  in.reputation_path = path;
  for (int i = 0; i < 600; ++i) {
    std::string key = "seed-" + std::to_string(i) + "-";
    key.resize(128, 'k');
    in.reputations[key] = {1, 1, 10.0, 0.8, 0.7, 1};
  }
  AppState state = build_app_state(std::move(in)).state;
  const runtime::WritePace pace{std::chrono::milliseconds(20), 400'000};
  state.reputation_saves = reputation_write_behind(state, pace);

  constexpr uint64_t kWrites = 4;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> updates{0};
  boost::asio::io_context ctx;
  for (int c = 0; c < 8; ++c) {
    boost::asio::co_spawn(
        ctx,
        [&, c]() -> boost::asio::awaitable<void> {
          for (uint64_t i = 0; !stop; ++i) {
            const std::string key = "caller-" + std::to_string(c) + "-" + std::to_string(i % 50);
            co_await record_reputation_failure(state, key);
            // Others' turn, and the saves': a caller here is as fast as the
            // store lets it be.
            co_await boost::asio::post(ctx, boost::asio::use_awaitable);
            ++updates;
            if (state.reputation_file->writes() >= kWrites) stop = true;
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const uint64_t file_bytes = std::filesystem::file_size(path);
  ASSERT_GT(pace.gap_after(file_bytes), pace.min_gap) << "the file is large enough to be paced by its size";
  const uint64_t writes = state.reputation_file->writes();
  const uint64_t bytes = state.reputation_file->bytes_written();
  EXPECT_GE(writes, kWrites);
  EXPECT_LE(static_cast<double>(bytes), 400'000.0 * elapsed_s + static_cast<double>(file_bytes) * 1.1)
      << writes << " writes, " << updates << " updates in " << elapsed_s << " s";
  EXPECT_EQ(state.reputation_saves->current_gap(), pace.gap_after(file_bytes));

  // The last updates, still within the gap, reach the file at the flush.
  boost::asio::io_context last;
  boost::asio::co_spawn(last, flush_reputation(state), boost::asio::detached);
  last.run();
  auto on_disk = network::parse_node_reputations(read_file(path));
  ASSERT_TRUE(on_disk.ok());
  {
    auto store = state.reputation->try_lock().value();
    EXPECT_EQ(on_disk.value(), store->records());
  }

  EXPECT_EQ(network::SaveText::mapped_bytes(), 0u) << "a text held between saves";
#if defined(__SANITIZE_ADDRESS__)
  // Between saves the file and its saves hold no text: what they free
  // when they go is their own few hundred bytes, not a buffer of the
  // file's size.
  std::weak_ptr<network::ReputationFile> file = state.reputation_file;
  const size_t before = __sanitizer_get_current_allocated_bytes();
  state.reputation_saves.reset();
  state.reputation_file.reset();
  ASSERT_TRUE(file.expired());
  const size_t after = __sanitizer_get_current_allocated_bytes();
  EXPECT_LT(before - std::min(before, after), file_bytes / 8) << "held between saves, for a " << file_bytes << "-byte file";
#endif
}

}  // namespace reputation_updates_test
}  // namespace kovra::api
