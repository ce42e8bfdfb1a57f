#include "p2p/yamux/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cstring>

namespace kovra::p2p::yamux {

Stream::Stream(std::shared_ptr<Connection> conn, std::uint32_t id)
    : conn_(std::move(conn)), id_(id), readable_(conn_->ex_), writable_(conn_->ex_) {}

Stream::~Stream() {
  conn_->streams_.erase(id_);
  if (conn_->closed_ || !conn_->session_.is_open(id_)) return;
  if (local_closed_ && !reset_) {
    // We said all we had to say: let the peer read it and close its side.
    // A reset now could overtake our last data at the peer; only one that
    // never closes is reset, after a grace period.
    conn_->linger(id_);
    return;
  }
  conn_->session_.reset(id_);
  conn_->wake_writer();
}

asio::awaitable<Result<std::size_t>> Stream::do_read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    std::size_t n = 0;
    if (received_pos_ < received_.size()) {
      n = std::min(buf.size(), received_.size() - received_pos_);
      std::memcpy(buf.data(), received_.data() + received_pos_, n);
      received_pos_ += n;
      if (received_pos_ == received_.size()) {
        // A burst that filled up a big buffer does not keep it.
        if (received_.capacity() > kKeptReceiveBuffer) {
          Bytes().swap(received_);
        } else {
          received_.clear();
        }
        received_pos_ = 0;
      }
    } else {
      if (reset_) co_return Error("stream reset");
      if (remote_closed_) co_return std::size_t{0};
      if (conn_->closed_) co_return Error("connection closed");
      waiting_ = buf;
      filled_ = 0;
      co_await readable_.wait();
      waiting_ = {};
      n = std::exchange(filled_, 0);
    }
    if (n == 0) continue;
    conn_->session_.consume(id_, n);
    if (conn_->session_.has_output()) conn_->wake_writer();
    co_return n;
  }
}

void Stream::deliver(ByteView data) {
  // Order matters: a waiting reader only takes data while nothing older
  // is kept.
  if (received_pos_ == received_.size() && filled_ < waiting_.size()) {
    const std::size_t n = std::min(data.size(), waiting_.size() - filled_);
    std::memcpy(waiting_.data() + filled_, data.data(), n);
    filled_ += n;
    data = data.subspan(n);
  }
  if (data.empty()) return;
  if (received_pos_ > 0 && received_pos_ * 2 >= received_.size()) {
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(received_pos_));
    received_pos_ = 0;
  }
  append(received_, data);
}

asio::awaitable<Status> Stream::write_all(ByteView data) {
  // Our place among the writers waiting for room in the output queue; given
  // back on every way out, so a failed writer never blocks those behind it.
  struct Place {
    std::shared_ptr<Connection> conn;
    std::optional<Connection::Ticket> ticket;
    ~Place() { leave(); }
    void leave() {
      if (ticket) conn->return_ticket(*ticket);
      ticket.reset();
    }
  } place{conn_, std::nullopt};
  while (!data.empty()) {
    if (reset_) co_return Error("stream reset");
    if (local_closed_) co_return Error("stream closed for writing");
    if (conn_->closed_) co_return Error("connection closed");
    if (!conn_->may_queue(place.ticket)) {
      if (!place.ticket) place.ticket = conn_->take_ticket();
      conn_->wake_writer();
      co_await conn_->drained_.wait();
      continue;
    }
    place.leave();
    const std::size_t n =
        conn_->session_.send(id_, data.first(std::min(data.size(), Connection::kMaxQueuedOutput)));
    if (n > 0) {
      data = data.subspan(n);
      conn_->wake_writer();
      continue;
    }
    if (!conn_->session_.is_open(id_)) co_return Error("stream reset");
    co_await writable_.wait();
  }
  co_return ok_status();
}

asio::awaitable<Status> Stream::close_write() {
  if (!local_closed_ && !reset_ && !conn_->closed_) {
    local_closed_ = true;
    conn_->session_.close(id_);
    conn_->wake_writer();
  }
  co_return ok_status();
}

void Stream::reset() {
  if (reset_) return;
  reset_ = true;
  if (!conn_->closed_) {
    conn_->session_.reset(id_);
    conn_->wake_writer();
  }
  readable_.notify();
  writable_.notify();
}

bool Stream::is_reset() const { return reset_ || conn_->closed_; }

Connection::Connection(asio::any_io_executor ex, std::unique_ptr<AsyncStream> io, Side side, Config config)
    : ex_(ex), io_(std::move(io)), session_(side, config), writer_(ex), drained_(ex) {}

void Connection::start(InboundHandler on_inbound, ClosedHandler on_closed) {
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->write_loop(); }, asio::detached);
}

Result<std::shared_ptr<Stream>> Connection::open_stream() {
  if (closed_) return Error("connection closed");
  auto id = session_.open_stream();
  if (!id.ok()) return id.error();
  auto s = std::make_shared<Stream>(shared_from_this(), *id);
  streams_[*id] = s.get();
  wake_writer();
  return s;
}

bool Connection::may_queue(const std::optional<Ticket>& ticket) const {
  if (session_.output_size() >= kMaxQueuedOutput) return false;
  return waiting_writers_.empty() || (ticket && waiting_writers_.front() == *ticket);
}

Connection::Ticket Connection::take_ticket() {
  waiting_writers_.push_back(next_ticket_);
  return next_ticket_++;
}

void Connection::return_ticket(Ticket t) {
  auto it = std::find(waiting_writers_.begin(), waiting_writers_.end(), t);
  if (it == waiting_writers_.end()) return;
  waiting_writers_.erase(it);
  // The next in line may fit now.
  drained_.notify();
}

void Connection::linger(std::uint32_t id) {
  auto timer = std::make_shared<asio::steady_timer>(ex_, kLinger);
  timer->async_wait([self = shared_from_this(), timer, id](const boost::system::error_code&) {
    if (!self->closed_ && !self->streams_.count(id) && self->session_.is_open(id)) {
      self->session_.reset(id);
      self->wake_writer();
    }
  });
}

void Connection::close() {
  if (closed_) return;
  session_.go_away();
  shut_down(Error("connection closed by us"));
}

void Connection::shut_down(const Error& why) {
  if (closed_) return;
  closed_ = true;
  drained_.notify();
  if (!writer_done_) {
    // The writer flushes what is queued (a go-away, the last data); a
    // peer that takes none of it does not keep the socket and buffers.
    auto timer = std::make_shared<asio::steady_timer>(ex_, kFlushGrace);
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code&) {
      auto self = weak.lock();
      if (self && !self->writer_done_) self->io_->reset();
    });
  }
  for (auto& [id, s] : streams_) {
    s->readable_.notify();
    s->writable_.notify();
  }
  wake_writer();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    cb(why);
  }
}

void Connection::on_event(Event e) {
  if (e.kind == Event::Kind::kInboundStream) {
    auto s = std::make_shared<Stream>(shared_from_this(), e.stream_id);
    streams_[e.stream_id] = s.get();
    if (on_inbound_) on_inbound_(std::move(s));
    return;
  }
  if (e.kind == Event::Kind::kGoAway) {
    shut_down(Error("peer closed the connection"));
    return;
  }
  auto it = streams_.find(e.stream_id);
  if (it == streams_.end()) {
    // Nobody holds the stream any more.
    if (e.kind == Event::Kind::kData) session_.reset(e.stream_id);
    return;
  }
  Stream* s = it->second;
  switch (e.kind) {
    case Event::Kind::kData:
      s->deliver(e.data);
      s->readable_.notify();
      break;
    case Event::Kind::kRemoteClosed:
      s->remote_closed_ = true;
      s->readable_.notify();
      break;
    case Event::Kind::kReset:
      s->reset_ = true;
      s->readable_.notify();
      s->writable_.notify();
      break;
    case Event::Kind::kWritable: s->writable_.notify(); break;
    default: break;
  }
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  // Raw storage: it is always written before it is read. The burst size
  // holds several whole Noise frames, which are decrypted straight into it.
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t size = 0;
  int light_reads = 0;
  while (!closed_) {
    while (!closed_ && queued_answers() >= kMaxQueuedAnswers) co_await drained_.wait();
    if (closed_) break;
    if (!storage) {
      storage = std::make_unique_for_overwrite<std::uint8_t[]>(size = kLightReadBuffer);
    }
    const std::span<std::uint8_t> buf(storage.get(), size);
    auto n = co_await io_->read_some(buf);
    if (closed_) break;
    if (!n.ok()) {
      shut_down(n.error());
      break;
    }
    if (*n == 0) {
      shut_down(Error("peer closed the connection"));
      break;
    }
    auto st = session_.feed(ByteView(buf).first(*n));
    while (auto e = session_.poll_event()) on_event(std::move(*e));
    if (session_.has_output()) wake_writer();
    if (!st.ok()) {
      shut_down(st.error());
      break;
    }
    light_reads = *n < kLightReadBuffer / 2 ? light_reads + 1 : 0;
    if (*n == size && size < kBurstReadBuffer) {
      storage = std::make_unique_for_overwrite<std::uint8_t[]>(size = kBurstReadBuffer);
    } else if (light_reads >= kLightBeforeShrinking && size > kLightReadBuffer) {
      storage.reset();
    }
  }
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  Bytes out;
  int small_batches = 0;
  for (;;) {
    if (session_.has_output()) {
      answers_in_flight_ = session_.answers_queued();
      session_.swap_output(out);
      in_flight_ = out.size();
      // The queue is empty again: writers may fill it while this batch is
      // sealed and written, so the next one is ready when this one is out.
      drained_.notify();
      auto st = co_await io_->write_all(out);
      in_flight_ = answers_in_flight_ = 0;
      // A burst's batch does not keep its storage once traffic is light.
      small_batches = out.size() < kLightReadBuffer ? small_batches + 1 : 0;
      if (small_batches >= kLightBeforeShrinking && out.capacity() > kMaxQueuedOutput) Bytes().swap(out);
      drained_.notify();
      if (!st.ok()) {
        shut_down(st.error());
        break;
      }
      continue;
    }
    if (closed_) break;
    co_await writer_.wait();
  }
  writer_done_ = true;
  drained_.notify();
  io_->reset();
  // Streams still held by the application keep this object alive; they
  // see closed_ and fail their next operation.
  for (auto& [id, s] : streams_) {
    s->readable_.notify();
    s->writable_.notify();
  }
}

}  // namespace kovra::p2p::yamux
