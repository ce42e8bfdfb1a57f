#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wakeup.h"

namespace kovra::runtime {

// A bounded multi-producer channel: at most `capacity` items wait in it, and
// items leave in the order they were sent. Senders are copyable handles; the
// one receiver is move-only. When the receiver is dropped the channel is
// closed for sending and every unsent item is handed back to its sender.
// When every sender is dropped, the receiver drains what is left and then
// sees the end. Any handle may be used from any thread.
//
//   auto [tx, rx] = make_bounded_channel<WorkRequest>(256);
//   co_await tx.send(req);                  // waits for room
//   tx.try_send(req);                       // never waits
//   std::optional<WorkRequest> next = co_await rx.receive();

enum class SendStatus { kSent, kFull, kClosed };

// The fate of one send. When the item was not sent it comes back in `unsent`.
template <typename T>
struct SendOutcome {
  SendStatus status = SendStatus::kSent;
  std::optional<T> unsent;

  bool ok() const { return status == SendStatus::kSent; }
  // "channel full" or "channel closed"; empty when sent.
  std::string_view error_text() const {
    switch (status) {
      case SendStatus::kFull: return "channel full";
      case SendStatus::kClosed: return "channel closed";
      case SendStatus::kSent: break;
    }
    return {};
  }
};

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

// The shared core of one channel; reach it through the two handle types.
template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  std::size_t capacity() const { return capacity_; }

 private:
  friend class ChannelSender<T>;
  friend class ChannelReceiver<T>;

  struct ParkedSend {
    T item;
    Wakeup<std::optional<T>> wakeup;  // resumed with none once sent, else the item
  };

  // Places the item when it fits; otherwise returns it with the reason.
  // Called with `lk` held; may release it (to resume a receiver).
  SendOutcome<T> offer_locked(std::unique_lock<std::mutex>& lk, T item) {
    if (!receiver_alive_) return {SendStatus::kClosed, std::move(item)};
    if (!receivers_.empty()) {
      // A parked receiver implies an empty buffer: hand the item over.
      Wakeup<std::optional<T>> r = std::move(receivers_.front().wakeup);
      receivers_.pop_front();
      lk.unlock();
      r.resume(std::move(item));
      return {};
    }
    // Parked senders imply a full buffer, so room here keeps the order.
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(item));
      return {};
    }
    return {SendStatus::kFull, std::move(item)};
  }

  SendOutcome<T> offer(T item) {
    std::unique_lock lk(mu_);
    return offer_locked(lk, std::move(item));
  }

  void park_send(T item, Wakeup<std::optional<T>> wakeup) {
    std::unique_lock lk(mu_);
    SendOutcome<T> outcome = offer_locked(lk, std::move(item));
    if (outcome.status == SendStatus::kFull) {
      senders_waiting_.push_back(ParkedSend{std::move(*outcome.unsent), std::move(wakeup)});
      return;
    }
    if (lk.owns_lock()) lk.unlock();
    wakeup.resume(std::move(outcome.unsent));  // sent (none) or closed (the item)
  }

  // Takes the oldest item and lets the oldest parked sender into the room.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lk) {
    if (buffer_.empty()) return std::nullopt;
    T item = std::move(buffer_.front());
    buffer_.pop_front();
    if (!senders_waiting_.empty()) {
      ParkedSend s = std::move(senders_waiting_.front());
      senders_waiting_.pop_front();
      buffer_.push_back(std::move(s.item));
      lk.unlock();
      s.wakeup.resume(std::nullopt);
    }
    return item;
  }

  // Returns the id of the parked wait, or 0 when it was resumed at once.
  uint64_t park_receive(Wakeup<std::optional<T>> wakeup) {
    std::unique_lock lk(mu_);
    if (std::optional<T> item = take_locked(lk)) {
      if (lk.owns_lock()) lk.unlock();
      wakeup.resume(std::move(item));
      return 0;
    }
    if (senders_ == 0) {
      lk.unlock();
      wakeup.resume(std::nullopt);
      return 0;
    }
    const uint64_t id = next_receive_id_++;
    receivers_.push_back(ParkedReceive{id, std::move(wakeup)});
    return id;
  }

  // Ends the parked wait `id` with none, unless an item already reached it.
  void withdraw_receive(uint64_t id) {
    std::unique_lock lk(mu_);
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
      if (it->id != id) continue;
      Wakeup<std::optional<T>> w = std::move(it->wakeup);
      receivers_.erase(it);
      lk.unlock();
      w.resume(std::nullopt);
      return;
    }
  }

  std::optional<T> try_take() {
    std::unique_lock lk(mu_);
    return take_locked(lk);
  }

  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }

  void drop_sender() {
    std::deque<ParkedReceive> ended;
    {
      std::lock_guard lk(mu_);
      if (--senders_ == 0) ended.swap(receivers_);
    }
    for (auto& r : ended) r.wakeup.resume(std::nullopt);
  }

  void drop_receiver() {
    std::deque<ParkedSend> refused;
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu_);
      receiver_alive_ = false;
      refused.swap(senders_waiting_);
      dropped.swap(buffer_);
    }
    for (auto& s : refused) s.wakeup.resume(std::move(s.item));
  }

  bool closed_for_sending() const {
    std::lock_guard lk(mu_);
    return !receiver_alive_;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;
  std::deque<ParkedSend> senders_waiting_;
  struct ParkedReceive {
    uint64_t id;
    Wakeup<std::optional<T>> wakeup;
  };
  std::deque<ParkedReceive> receivers_;
  uint64_t next_receive_id_ = 1;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

template <typename T>
class ChannelSender {
 public:
  // A sender attached to no channel (or one moved from): every send reports
  // kClosed. Lets a holder be built before its channel exists.
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() {
    if (core_) core_->drop_sender();
  }

  // Never waits: sent, or the item back with kFull / kClosed.
  SendOutcome<T> try_send(T item) {
    if (!core_) return {SendStatus::kClosed, std::move(item)};
    return core_->offer(std::move(item));
  }

  // Waits while the channel is full. Fails only when the receiver is gone,
  // with the item handed back and the text "channel closed".
  asio::awaitable<SendOutcome<T>> send(T item) {
    if (!core_) co_return SendOutcome<T>{SendStatus::kClosed, std::move(item)};
    std::optional<T> back = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [core = core_.get()](auto handler, T item) {
          core->park_send(std::move(item), Wakeup<std::optional<T>>(std::move(handler)));
        },
        asio::use_awaitable, std::move(item));
    if (back) co_return SendOutcome<T>{SendStatus::kClosed, std::move(back)};
    co_return SendOutcome<T>{};
  }

  // True once the receiver has been dropped.
  bool is_closed() const { return !core_ || core_->closed_for_sending(); }
  std::size_t capacity() const { return core_ ? core_->capacity() : 0; }

 private:
  friend class ChannelReceiver<T>;
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
  explicit ChannelSender(std::shared_ptr<BoundedChannel<T>> core) : core_(std::move(core)) { core_->add_sender(); }
  std::shared_ptr<BoundedChannel<T>> core_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      if (core_) core_->drop_receiver();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (core_) core_->drop_receiver();
  }

  // The oldest item, waiting while the channel is empty; none once every
  // sender is gone and nothing is left. One receive at a time.
  asio::awaitable<std::optional<T>> receive() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [core = core_.get()](auto handler) { core->park_receive(Wakeup<std::optional<T>>(std::move(handler))); },
        asio::use_awaitable);
  }

  // receive() that gives up after `timeout`: none when nothing arrived in
  // time (or the channel ended). An item is never lost to the time-out.
  asio::awaitable<std::optional<T>> receive_for(std::chrono::steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The initiation holds references only: GCC 12 may destroy the
    // temporaries of a co_await expression twice.
    const std::shared_ptr<BoundedChannel<T>>& core = core_;
    std::optional<T> item = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [&core, &timer](auto handler) {
          const uint64_t id = core->park_receive(Wakeup<std::optional<T>>(std::move(handler)));
          if (id == 0) return;
          timer.async_wait([owner = core, id](const boost::system::error_code& ec) {
            if (!ec) owner->withdraw_receive(id);
          });
        },
        asio::use_awaitable);
    timer.cancel();
    co_return item;
  }

  // The oldest item if one is waiting; never waits.
  std::optional<T> try_receive() { return core_->try_take(); }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<BoundedChannel<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<BoundedChannel<T>> core_;
};

// A new channel holding at most `capacity` (> 0) items.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<BoundedChannel<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace kovra::runtime
