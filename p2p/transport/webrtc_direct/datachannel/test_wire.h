#pragma once

// Test support: two SCTP ends wired back to back on one io_context, with
// the DTLS layer left out. Packets go through posted handlers, as they
// would through a socket, and may be dropped, held back or cut off.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "p2p/core/bytes.h"

namespace kovra::p2p::webrtc_direct::testing {

class Wire {
 public:
  using Deliver = std::function<void(ByteView)>;

  explicit Wire(boost::asio::io_context& io) : io_(io) {}

  // One direction of the wire: returns the sink its sender writes to.
  std::function<void(ByteView)> direction(Deliver* to) {
    return [this, to](ByteView packet) {
      ++sent_;
      largest_ = std::max(largest_, packet.size());
      if (cut_) return;
      if (loss_percent_ > 0 && dist_(rng_) < loss_percent_) return;
      Bytes copy(packet.begin(), packet.end());
      if (reorder_percent_ > 0 && dist_(rng_) < reorder_percent_) {
        // Held back behind the next packet of any direction.
        held_.push_back([to, copy] {
          if (*to) (*to)(copy);
        });
        return;
      }
      boost::asio::post(io_, [this, to, copy = std::move(copy)] {
        if (*to) (*to)(copy);
        release_held();
      });
    };
  }

  void set_loss(int percent) { loss_percent_ = percent; }
  void set_reorder(int percent) { reorder_percent_ = percent; }
  // Nothing gets through any more, as if the peer vanished.
  void cut() { cut_ = true; }
  std::size_t sent() const { return sent_; }
  // The largest SCTP packet either side sent.
  std::size_t largest() const { return largest_; }

 private:
  void release_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& f : held) boost::asio::post(io_, std::move(f));
  }

  boost::asio::io_context& io_;
  std::mt19937 rng_{12345};
  std::uniform_int_distribution<int> dist_{0, 99};
  std::vector<std::function<void()>> held_;
  int loss_percent_ = 0;
  int reorder_percent_ = 0;
  bool cut_ = false;
  std::size_t sent_ = 0;
  std::size_t largest_ = 0;
};

// Runs io until done() holds or the generous bound passes; true when done.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs task on io to its end, within a generous bound; a task that never
// ends fails the test and stops it, as nothing after it could hold.
template <typename T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return out.has_value(); }, std::chrono::seconds(120))) << "task did not finish";
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace kovra::p2p::webrtc_direct::testing
