#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kovra::api {

// How the control API winds down at shutdown. Once closed, the server
// answers every request 503 and a route whose answer promises work still
// to be done behind it (a metric report's row, committed after the answer)
// refuses; close_and_drain() returns once every such route already past
// the gate has finished, so that what follows it (the final flush) covers
// every promise given.
class ShutdownGate {
 public:
  ShutdownGate() = default;
  ShutdownGate(const ShutdownGate&) = delete;
  ShutdownGate& operator=(const ShutdownGate&) = delete;

  // Held by a route while it does what its answer promises.
  class Pass {
   public:
    explicit Pass(std::atomic<std::size_t>& inside) : inside_(&inside) {}
    Pass(Pass&& other) noexcept : inside_(other.inside_) { other.inside_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (inside_ != nullptr) inside_->fetch_sub(1);
    }

   private:
    std::atomic<std::size_t>* inside_;
  };

  // A pass, or none once the gate is closed.
  std::optional<Pass> enter();
  // Closes the gate and waits, at most `limit`, until no pass is held.
  // False when passes were still held at the limit.
  boost::asio::awaitable<bool> close_and_drain(std::chrono::milliseconds limit);

  // Set once closed; what the server watches.
  std::shared_ptr<const std::atomic<bool>> closing() const { return closed_; }
  bool closed() const { return closed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> inside_{0};
};

// The process's gate.
ShutdownGate& shutdown_gate();

}  // namespace kovra::api
