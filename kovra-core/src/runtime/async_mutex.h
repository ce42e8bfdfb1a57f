#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_lock.h"

namespace kovra::runtime {

// A value reachable only while its asynchronous lock is held:
//   auto guard = co_await state.peers->lock();
//   guard->emplace(id, peer);
// The guard releases the lock when it goes out of scope; it may be moved
// between tasks and threads. Same rules as AsyncLock.
template <typename T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early; the guard is empty afterwards.
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with a guard once the calling task owns the value.
  asio::awaitable<Guard> lock() {
    co_await lock_.lock();
    co_return Guard(this);
  }

  // Applies `change` (called with T&) under the lock without waiting for
  // it, as AsyncLock::run_or_leave runs an action: every task that takes
  // the lock after this call sees the change. For changes whose caller
  // needs nothing back; `change` must be copyable and must not suspend,
  // throw or take this lock.
  template <typename F>
  void apply(F change) {
    lock_.run_or_leave([this, change = std::move(change)]() mutable { change(value_); });
  }

  // A guard when the lock is free and nobody waits; never suspends.
  std::optional<Guard> try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  AsyncLock lock_;
  T value_;
};

// The form shared state uses: one shared pointer to one guarded value.
template <typename T>
using Shared = std::shared_ptr<AsyncMutex<T>>;

template <typename T, typename... Args>
Shared<T> make_shared_guarded(Args&&... args) {
  return std::make_shared<AsyncMutex<T>>(std::forward<Args>(args)...);
}

}  // namespace kovra::runtime
