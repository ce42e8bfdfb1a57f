#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p {

namespace asio = boost::asio;

// A reliable, ordered byte stream with coroutine reads and writes: a TCP
// socket, a WebSocket, a Noise channel or one Yamux stream. Every object
// of one swarm lives on the swarm's single-threaded executor; none of
// these streams may be used from two threads.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Reads at least one byte into buf (which must not be empty). 0 means
  // the peer has closed its sending side.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (!unread_.empty()) {
      const std::size_t n = std::min(buf.size(), unread_.size() - unread_pos_);
      std::memcpy(buf.data(), unread_.data() + unread_pos_, n);
      unread_pos_ += n;
      if (unread_pos_ == unread_.size()) {
        unread_.clear();
        unread_pos_ = 0;
      }
      co_return n;
    }
    co_return co_await do_read_some(buf);
  }

  // Writes all of data; at most one write may be in progress.
  virtual asio::awaitable<Status> write_all(ByteView data) = 0;
  // Closes our sending side; reads may go on.
  virtual asio::awaitable<Status> close_write() = 0;
  // Abandons the stream in both directions at once.
  virtual void reset() = 0;
  // True once the stream can carry nothing more: reset by either side or
  // its connection gone. Streams that only learn of this on their next
  // read or write say false.
  virtual bool is_reset() const { return false; }

  // Puts bytes back in front of what the peer sends next: a negotiation
  // that read past its own end hands the rest to the next protocol.
  void unread(Bytes bytes) {
    if (bytes.empty()) return;
    Bytes rest(unread_.begin() + static_cast<std::ptrdiff_t>(unread_pos_), unread_.end());
    unread_ = std::move(bytes);
    append(unread_, rest);
    unread_pos_ = 0;
  }

 protected:
  virtual asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) = 0;

 private:
  Bytes unread_;
  std::size_t unread_pos_ = 0;
};

// Wakes coroutines that wait for a condition to change. Waiters check
// their condition before waiting; on one thread nothing can change in
// between, so no wake-up is lost. Any number may wait at once: notify()
// wakes all of them. The timer never expires; cancelling it is the wake-up.
// Its expiry is set once, because setting it again would cancel (wake)
// the waiters already there, and two waiters would wake each other forever.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Reads until buf is full; an error when the stream ends first.
asio::awaitable<Status> read_exact(AsyncStream& s, std::span<std::uint8_t> buf);

// Reads until the peer closes its side; an error past limit bytes.
asio::awaitable<Result<Bytes>> read_to_end(AsyncStream& s, std::size_t limit);

// Reads one <varint length><body> message of at most limit bytes.
asio::awaitable<Result<Bytes>> read_length_prefixed(AsyncStream& s, std::size_t limit);

}  // namespace kovra::p2p
