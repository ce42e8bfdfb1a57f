// The node's own registration loop and its shutdown deregistration, run
// on a real event loop against a real application state.
#include "main/self_registration.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/app_state.h"
#include "core/clock.h"
#include "main/background_tasks.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"

namespace kovra::daemon {
namespace self_registration_test {

using testing::eventually;

class SelfRegistration : public ::testing::Test {
 protected:
  SelfRegistration()
      : state_(api::make_app_state(::testing::TempDir() + "self_registration_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json")) {
    std::array<uint8_t, 32> seed;
    seed.fill(7);
    key_ = node::signing_key_from_secret(seed);
    node_key_ = node::wallet_address_from_key(key_);
    state_.wallet_address = state_.node_pubkey = node_key_;
    state_.node_role = "scout";
    state_.heartbeat_interval_seconds = 1;
    state_.started_at_ms = now_ms() - 5000;
  }
  ~SelfRegistration() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start_loop() {
    boost::asio::co_spawn(ioc_, self_registration_loop(state_.clone(), key_), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  uint64_t own_nonce() {
    for (;;) {
      if (auto nonces = state_.request_nonces->try_lock()) {
        return (*nonces)->last_nonce(node_key_).value_or(0);
      }
      std::this_thread::yield();
    }
  }
  std::optional<wire::NodeSummary> own_entry() {
    for (;;) {
      if (auto registry = state_.node_registry->try_lock()) {
        auto it = (*registry)->find(node_key_);
        return it == (*registry)->end() ? std::nullopt : std::optional<wire::NodeSummary>(it->second);
      }
      std::this_thread::yield();
    }
  }
  std::deque<std::string> ring() {
    for (;;) {
      if (auto r = state_.node_logs->try_lock()) return **r;
      std::this_thread::yield();
    }
  }

  api::AppState state_;
  node::NodeSigningKey key_;
  std::string node_key_;
  boost::asio::io_context ioc_;
  std::thread thread_;
};

// Registration with nonce 1 and one ring line, then heartbeats with the
// following nonces, an interval apart, carrying the node's figures.
TEST_F(SelfRegistration, RegistersOnceThenHeartbeats) {
  state_.work_queue->try_lock().value()->resize(2);
  state_.latency_ms->store(17);
  const auto started = std::chrono::steady_clock::now();
  start_loop();
  ASSERT_TRUE(eventually([&] { return own_nonce() == 1 && own_entry().has_value() && !ring().empty(); },
                         std::chrono::seconds(20)));
  auto entry = own_entry();
  EXPECT_EQ(entry->role, "scout");
  EXPECT_EQ(entry->queue_depth, 0u);
  EXPECT_EQ(entry->node_latency_ms, 0u);
  EXPECT_EQ(entry->uptime_seconds, 0u);
  EXPECT_TRUE(entry->healthy);
  const auto lines = ring();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " signed registration accepted for " + node_key_);

  ASSERT_TRUE(eventually([&] { return own_nonce() >= 3; }, std::chrono::seconds(30)));
  // Two heartbeats need at least two whole intervals.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  entry = own_entry();
  EXPECT_EQ(entry->queue_depth, 2u);
  EXPECT_EQ(entry->node_latency_ms, 17u);
  EXPECT_GE(entry->uptime_seconds, 5u);
  EXPECT_EQ(ring().size(), 1u);  // heartbeats write no line
}

// The loop shares the nonce guard with the signed routes: while the guard
// holds a higher nonce for the node's key, its signings are refused in
// silence and used up, and the first heartbeat past it creates the entry.
TEST_F(SelfRegistration, ARefusedRegistrationLeavesItToTheHeartbeats) {
  ASSERT_TRUE(state_.request_nonces->try_lock().value()->check_and_record(node_key_, 2, now_ms(), now_ms()));
  start_loop();
  ASSERT_TRUE(eventually([&] { return own_nonce() == 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return own_entry().has_value(); }, std::chrono::seconds(5)));
  EXPECT_GE(own_entry()->uptime_seconds, 5u);
  EXPECT_TRUE(ring().empty());
}

// The shutdown's removal needs no nonce from the guard, and its line is
// written whether or not there was an entry.
TEST_F(SelfRegistration, ShutdownRemovesTheOwnEntryAndSaysSo) {
  ASSERT_TRUE(state_.request_nonces->try_lock().value()->check_and_record(node_key_, 18446744073709551615ull,
                                                                         now_ms(), now_ms()));
  state_.node_registry->try_lock().value()->upsert(wire::NodeSummary{node_key_, "scout", 0, 0, 0, now_ms(), true});
  state_.node_registry->try_lock().value()->upsert(wire::NodeSummary{"other", "kovra", 0, 0, 0, now_ms(), true});
  for (int round = 0; round < 2; ++round) {
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(ioc, apply_shutdown_deregistration(state_, key_), boost::asio::use_future);
    ioc.run();
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(own_entry().has_value());
    EXPECT_EQ(state_.node_registry->try_lock().value()->size(), 1u);
    const auto lines = ring();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " signed deregistration for " + node_key_);
  }
}

}  // namespace self_registration_test
}  // namespace kovra::daemon
