#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "p2p/core/async_stream.h"
#include "p2p/yamux/session.h"

namespace kovra::p2p::yamux {

class Connection;

// One Yamux stream. Dropping the last handle of a stream that is not
// closed both ways resets it. A read that waits may already hold data in
// its buffer, so it is never abandoned half-way: time limits reset the
// stream, which ends the read on its own path.
class Stream : public AsyncStream {
 public:
  Stream(std::shared_ptr<Connection> conn, std::uint32_t id);
  ~Stream() override;

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override;
  void reset() override;
  bool is_reset() const override;

  std::uint32_t id() const { return id_; }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  friend class Connection;
  std::shared_ptr<Connection> conn_;
  std::uint32_t id_;
  // Takes data that arrived for this stream: straight into the buffer of
  // a reader that waits for it, the rest (if any) kept for later reads.
  void deliver(ByteView data);
  // An emptied buffer keeps its storage up to this size, within the first
  // window every stream has reserved, so storage kept for later data is
  // never more than was promised; a bigger burst buffer is let go.
  static constexpr std::size_t kKeptReceiveBuffer = 256 * 1024;

  // Data received and not yet read is [received_pos_, received_.size()).
  Bytes received_;
  std::size_t received_pos_ = 0;
  // The buffer of a read waiting for data, and how much of it is filled:
  // data that finds a reader waiting is copied once, into its buffer.
  std::span<std::uint8_t> waiting_;
  std::size_t filled_ = 0;
  bool remote_closed_ = false;
  bool local_closed_ = false;
  bool reset_ = false;
  Signal readable_;
  Signal writable_;
};

// Drives a Session over a secure stream: one coroutine reads and feeds
// the session, one writes what the session produces. Writes of several
// streams that queue up while a write is in flight go out together.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
  using ClosedHandler = std::function<void(const Error&)>;

  Connection(asio::any_io_executor ex, std::unique_ptr<AsyncStream> io, Side side, Config config = {});

  // Starts the read and write loops. on_inbound gets each stream the peer
  // opens; on_closed is called once when the connection ends.
  void start(InboundHandler on_inbound, ClosedHandler on_closed);

  // Opens a stream at once (the peer learns of it with the first frame).
  // Fails when the memory scope has no room for the stream's window.
  Result<std::shared_ptr<Stream>> open_stream();

  // Counts what streams may hold unread in scope; call before start().
  void limit_memory(std::shared_ptr<MemoryScope> scope) { session_.limit_memory(std::move(scope)); }
  const MemoryScope& memory() const { return session_.memory(); }
  // Output waiting for the socket: queued, and the batch being written.
  std::size_t queued_output() const { return session_.output_size() + in_flight_; }
  // The part of it that answers the peer's own frames.
  std::size_t queued_answers() const { return session_.answers_queued() + answers_in_flight_; }

  // Sends go-away, flushes and closes the socket.
  void close();

  std::size_t stream_count() const { return session_.stream_count(); }
  bool is_closed() const { return closed_; }
  asio::any_io_executor executor() const { return ex_; }

 private:
  friend class Stream;
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void on_event(Event e);
  void shut_down(const Error& why);
  void wake_writer() { writer_.notify(); }
  // Keeps a half-closed stream whose handle is gone until the peer closes
  // it too, or resets it after kLinger.
  void linger(std::uint32_t id);
  static constexpr std::chrono::seconds kLinger{10};
  // Writers wait while this much output is queued: small batches stay in
  // cache, which matters more for throughput than a big window.
  static constexpr std::size_t kMaxQueuedOutput = 256 * 1024;
  // Stream data waits for room above; what answers the peer's own frames
  // (PING answers, SYN-ACKs, RSTs of refused streams) cannot wait, so
  // reading stops while this much of it is unsent: a peer that never
  // reads what it asks for is held back by its own socket, at most one
  // read's worth past the mark. Stream data does not stop reading: two
  // busy writers of ours that each stopped reading would wait on each
  // other forever.
  static constexpr std::size_t kMaxQueuedAnswers = 64 * 1024;
  // A closed connection whose last write makes no progress (the peer
  // reads nothing) is cut after this long, so its buffers are freed.
  static constexpr std::chrono::seconds kFlushGrace{5};
  // The read buffer while traffic is light, and the one a burst gets: a
  // read that fills the small one moves to the big one, a light read
  // moves back, so an idle connection holds only the small one.
  static constexpr std::size_t kLightReadBuffer = 16 * 1024;
  static constexpr std::size_t kBurstReadBuffer = 256 * 1024;
  // Light reads (or small batches) in a row before a big buffer goes: a
  // bulk transfer has one short one per batch, and re-allocating per
  // batch would cost it page faults.
  static constexpr int kLightBeforeShrinking = 8;
  // Writers held back by a full queue are let in first come, first served,
  // one piece each: otherwise a bulk writer that refills the queue the
  // moment it drains starves the small writes of other streams (a ping's
  // answer, a negotiation), and peers drop connections whose pings stall.
  using Ticket = std::uint64_t;
  bool may_queue(const std::optional<Ticket>& ticket) const;
  Ticket take_ticket();
  void return_ticket(Ticket t);

  asio::any_io_executor ex_;
  std::unique_ptr<AsyncStream> io_;
  Session session_;
  std::unordered_map<std::uint32_t, Stream*> streams_;
  Signal writer_;
  Signal drained_;  // notified after each socket write and each admission
  std::size_t in_flight_ = 0;
  std::size_t answers_in_flight_ = 0;
  std::deque<Ticket> waiting_writers_;
  Ticket next_ticket_ = 0;
  bool closed_ = false;
  bool writer_done_ = false;
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
};

}  // namespace kovra::p2p::yamux
