#include "p2p/transport/quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace kovra::p2p::quic {

namespace {

// A writer waits while this much of its stream is unacknowledged, or this
// much is not even sent yet, and hands data to the connection in pieces of
// at most kWriteChunk. The second bound keeps the data still in cache
// when it is packed into packets; it is ample to keep the sender busy.
constexpr std::size_t kMaxBuffered = 8 << 20;
constexpr std::size_t kMaxUnsent = 1 << 20;
constexpr std::size_t kWriteChunk = 256 << 10;
// Datagrams read in one go before their connections send again.
constexpr int kReadBatch = 64;
constexpr int kSocketBuffer = 8 << 20;
// Times process() handles a timeout that is due at once before leaving
// the rest to the timer.
constexpr int kDueRounds = 3;
// A timeout due this soon (nanoseconds) is looked at again after the
// ready handlers instead of through the timer.
constexpr Timestamp kSoon = 20'000;

}  // namespace

Result<udp::endpoint> quic_target(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::kP2p) --n;
  if (n != 3 || c[1].protocol != Protocol::kUdp || c[2].protocol != Protocol::kQuicV1) {
    return Error("not a QUIC v1 address: " + addr.to_string());
  }
  if (c[0].protocol != Protocol::kIp4 && c[0].protocol != Protocol::kIp6) {
    return Error("QUIC addresses must carry an IP address: " + addr.to_string());
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(c[0].value_text(), ec);
  if (ec) return Error("bad IP address in " + addr.to_string());
  return udp::endpoint(ip, c[1].port());
}

Multiaddr multiaddr_of(const udp::endpoint& ep) {
  std::vector<Component> parts;
  const auto a = ep.address();
  if (a.is_v4()) {
    parts.push_back(Component::ip4(a.to_v4().to_uint()));
  } else {
    const auto bytes = a.to_v6().to_bytes();
    parts.push_back(Component{Protocol::kIp6, Bytes(bytes.begin(), bytes.end())});
  }
  parts.push_back(Component::udp(ep.port()));
  parts.push_back(Component::bare(Protocol::kQuicV1));
  return Multiaddr(std::move(parts));
}

// ---- streams ----

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, StreamId id)
    : conn_(std::move(conn)), id_(id), readable_(conn_->transport_->executor()),
      writable_(conn_->transport_->executor()) {}

QuicStream::~QuicStream() {
  conn_->streams_.erase(id_);
  conn_->core_->stream_release(id_);
  conn_->transport_->schedule(conn_->core_.get());
}

asio::awaitable<Status> QuicStream::write_all(ByteView data) {
  Connection& core = *conn_->core_;
  std::size_t off = 0;
  while (off < data.size()) {
    while (!core.stream_write_closed(id_) &&
           (core.stream_buffered(id_) >= kMaxBuffered || core.stream_unsent(id_) >= kMaxUnsent)) {
      co_await writable_.wait();
    }
    if (core.stream_write_closed(id_)) co_return Error("stream reset");
    const std::size_t n = std::min(kWriteChunk, data.size() - off);
    if (auto st = core.stream_write(id_, data.subspan(off, n)); !st.ok()) co_return st;
    off += n;
    conn_->transport_->schedule(&core);
  }
  co_return ok_status();
}

asio::awaitable<Status> QuicStream::close_write() {
  auto st = conn_->core_->stream_close_write(id_);
  conn_->transport_->schedule(conn_->core_.get());
  co_return st;
}

void QuicStream::reset() {
  conn_->core_->stream_reset(id_);
  conn_->transport_->schedule(conn_->core_.get());
  readable_.notify();
  writable_.notify();
}

bool QuicStream::is_reset() const { return conn_->core_->is_closed() || conn_->core_->stream_is_reset(id_); }

asio::awaitable<Result<std::size_t>> QuicStream::do_read_some(std::span<std::uint8_t> buf) {
  Connection& core = *conn_->core_;
  while (!core.stream_readable(id_)) co_await readable_.wait();
  auto r = core.stream_read(id_, buf);
  // Reading opens flow-control credit the peer should hear of.
  if (r.ok() && *r > 0) conn_->transport_->schedule(&core);
  co_return r;
}

// ---- connections ----

QuicConnection::QuicConnection(std::shared_ptr<Transport> transport, std::shared_ptr<Connection> core)
    : transport_(std::move(transport)), core_(std::move(core)) {
  if (core_->remote_key()) remote_key_ = *core_->remote_key();
}

QuicConnection::~QuicConnection() = default;

void QuicConnection::start(InboundHandler on_inbound, ClosedHandler on_closed) {
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  started_ = true;
  auto early = std::move(early_);
  for (auto& s : early) on_inbound_(std::move(s));
  if (core_->is_closed() && !close_reported_) {
    close_reported_ = true;
    on_closed_(Error(close_reason_.empty() ? "connection closed" : close_reason_));
  }
}

std::shared_ptr<QuicStream> QuicConnection::adopt(StreamId id) {
  auto s = std::make_shared<QuicStream>(shared_from_this(), id);
  streams_[id] = s.get();
  return s;
}

Result<std::shared_ptr<AsyncStream>> QuicConnection::open_stream() {
  auto id = core_->open_stream();
  if (!id.ok()) return id.error();
  return std::shared_ptr<AsyncStream>(adopt(*id));
}

void QuicConnection::close() {
  if (core_->is_closed()) return;
  core_->close();
  transport_->process(core_.get());
}

void QuicConnection::wake_all() {
  for (auto& [id, s] : streams_) {
    s->readable_.notify();
    s->writable_.notify();
  }
}

void QuicConnection::on_event(const Event& e) {
  if (auto* o = std::get_if<event::StreamOpened>(&e)) {
    auto s = adopt(o->id);
    if (started_) {
      on_inbound_(std::move(s));
    } else {
      early_.push_back(std::move(s));
    }
  } else if (auto* r = std::get_if<event::StreamReadable>(&e)) {
    if (auto it = streams_.find(r->id); it != streams_.end()) it->second->readable_.notify();
  } else if (auto* w = std::get_if<event::StreamWritable>(&e)) {
    if (auto it = streams_.find(w->id); it != streams_.end()) it->second->writable_.notify();
  } else if (auto* c = std::get_if<event::Closed>(&e)) {
    close_reason_ = c->reason;
    wake_all();
    if (started_ && !close_reported_) {
      close_reported_ = true;
      on_closed_(Error(c->reason));
    }
  }
}

// ---- the socket ----

struct Transport::Entry {
  struct DialWait {
    explicit DialWait(asio::any_io_executor ex) : done(ex) {}
    Signal done;
    std::optional<Result<std::shared_ptr<QuicConnection>>> result;
  };
  Entry(asio::any_io_executor ex, std::shared_ptr<Connection> c) : core(std::move(c)), timer(ex) {}
  std::shared_ptr<Connection> core;
  asio::steady_timer timer;
  Timestamp armed = std::numeric_limits<Timestamp>::max();
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<DialWait> dial;
  // Stream events that came before the handshake was confirmed.
  std::vector<Event> early;
  bool flush_posted = false;
  bool due_posted = false;  // arm() posted a look at a timeout due at once
};

Transport::Transport(asio::any_io_executor ex, std::shared_ptr<TlsContext> tls, udp::socket socket, bool listen)
    : ex_(ex), socket_(std::move(socket)), udp_(socket_, kSocketBuffer), endpoint_(std::move(tls), socket_.local_endpoint()) {
  endpoint_.set_listening(listen);
}

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::bind(asio::any_io_executor ex, std::shared_ptr<TlsContext> tls,
                                                   const udp::endpoint& local, bool listen) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return Error("cannot bind UDP " + local.address().to_string() + ":" + std::to_string(local.port()) + ": " +
                       ec.message());
  socket.non_blocking(true, ec);
  return std::shared_ptr<Transport>(new Transport(ex, std::move(tls), std::move(socket), listen));
}

udp::endpoint Transport::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

Timestamp Transport::now() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Transport::start(IncomingHandler on_incoming, IncomingErrorHandler on_error) {
  on_incoming_ = std::move(on_incoming);
  on_error_ = std::move(on_error);
  asio::co_spawn(
      ex_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
}

asio::awaitable<void> Transport::read_loop() {
  // With receive offload one read may hold a run of datagrams from one
  // sender, each segment bytes long but the last.
  std::vector<std::uint8_t> buf(65536);
  std::vector<Connection*> touched;
  const auto sink = [this](ByteView d, const udp::endpoint& to) { udp_.send(d, to); };
  for (;;) {
    boost::system::error_code ec;
    co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (shut_ || ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    touched.clear();
    for (int datagrams = 0; datagrams < kReadBatch;) {
      udp::endpoint from;
      std::size_t segment = 0;
      const std::size_t n = udp_.receive(buf, from, segment, ec);
      if (ec) break;
      if (segment == 0 || n == 0) {
        ++datagrams;
        continue;
      }
      const Timestamp t = now();
      for (std::size_t off = 0; off < n; off += segment, ++datagrams) {
        auto c = endpoint_.receive(ByteView(buf.data() + off, std::min(segment, n - off)), from, t, sink);
        for (auto& a : endpoint_.take_accepted()) {
          entries_.emplace(a.get(), std::make_unique<Entry>(ex_, a));
        }
        if (c && std::find(touched.begin(), touched.end(), c.get()) == touched.end()) touched.push_back(c.get());
      }
    }
    udp_.flush();
    for (Connection* c : touched) process(c);
  }
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> Transport::dial(udp::endpoint remote,
                                                                         std::optional<PeerId> expected_peer) {
  if (shut_) co_return Error("QUIC transport shut down");
  auto made = endpoint_.connect(remote, std::move(expected_peer), now());
  if (!made.ok()) co_return made.error();
  std::shared_ptr<Connection> core = std::move(made).value();
  auto& entry = entries_[core.get()];
  entry = std::make_unique<Entry>(ex_, core);
  auto wait = std::make_shared<Entry::DialWait>(ex_);
  entry->dial = wait;
  process(core.get());
  while (!wait->result) co_await wait->done.wait();
  co_return std::move(*wait->result);
}

void Transport::schedule(Connection* core) {
  auto it = entries_.find(core);
  if (it == entries_.end() || it->second->flush_posted) return;
  it->second->flush_posted = true;
  asio::post(ex_, [w = weak_from_this(), core] {
    auto self = w.lock();
    if (!self) return;
    auto it = self->entries_.find(core);
    if (it == self->entries_.end()) return;
    it->second->flush_posted = false;
    self->process(core);
  });
}

void Transport::dispatch(Connection* raw, const std::shared_ptr<Connection>& core) {
  auto self = shared_from_this();
  while (auto ev = core->poll_event()) {
    auto it = entries_.find(raw);
    if (it == entries_.end()) break;
    Entry& e = *it->second;
    if (std::holds_alternative<event::Connected>(*ev)) {
      auto conn = std::make_shared<QuicConnection>(self, core);
      e.conn = conn;
      for (const Event& early : std::exchange(e.early, {})) conn->on_event(early);
      if (auto dial = std::move(e.dial)) {
        dial->result = conn;
        dial->done.notify();
      } else if (on_incoming_) {
        on_incoming_(conn);
      }
    } else if (auto* closed = std::get_if<event::Closed>(&*ev)) {
      auto conn = e.conn;
      if (auto dial = std::move(e.dial)) {
        dial->result = Error(closed->reason);
        dial->done.notify();
      } else if (!conn && !core->is_client() && on_error_) {
        on_error_(core->remote(), closed->reason);
      }
      if (conn) conn->on_event(*ev);
    } else if (e.conn) {
      auto conn = e.conn;
      conn->on_event(*ev);
    } else {
      e.early.push_back(std::move(*ev));
    }
  }
}

void Transport::process(Connection* raw) {
  auto it = entries_.find(raw);
  if (it == entries_.end()) return;
  // Handlers below may close the connection and drop its entry.
  std::shared_ptr<Connection> core = it->second->core;
  auto self = shared_from_this();
  // A timeout that is already due when the packets are out (on loopback
  // the acknowledgement delay is a few microseconds) is handled here
  // rather than through a timer that would fire at once.
  for (int round = 0;; ++round) {
    dispatch(raw, core);
    core->flush(now(), [this](ByteView d, const udp::endpoint& to) { udp_.send(d, to); });
    udp_.flush();
    // What the flush made room for (or its failure) is told at once.
    dispatch(raw, core);
    it = entries_.find(raw);
    if (it == entries_.end()) return;
    if (core->is_closed()) {
      it->second->timer.cancel();
      endpoint_.remove(raw);
      entries_.erase(it);
      return;
    }
    const Timestamp t = now();
    if (round == kDueRounds || core->expiry() > t) break;
    core->handle_timeout(t);
  }
  arm(*it->second);
}

void Transport::arm(Entry& e, bool may_defer) {
  const Timestamp at = e.core->expiry();
  // Moving an armed timer costs system calls, and the connection's expiry
  // moves with almost every packet (acknowledgement delay, pacing, loss
  // timers). A timer already due no later than needed stays: when it
  // fires early, the handler only arms it again for the real expiry. A
  // connection with nothing due keeps its timer too, for the same reason.
  if (at >= e.armed) return;
  Connection* raw = e.core.get();
  if (may_defer && at <= now() + kSoon) {
    // Due within microseconds (pacing between bursts): looking again once
    // the handlers ready now have run is cheaper than a timer, and the
    // time has usually come by then. If not, the timer takes over.
    if (e.due_posted) return;
    e.due_posted = true;
    asio::post(ex_, [w = weak_from_this(), raw] {
      auto self = w.lock();
      if (!self) return;
      auto it = self->entries_.find(raw);
      if (it == self->entries_.end()) return;
      Entry& entry = *it->second;
      entry.due_posted = false;
      if (entry.core->expiry() > now()) {
        self->arm(entry, false);
        return;
      }
      entry.core->handle_timeout(now());
      self->process(raw);
    });
    return;
  }
  e.armed = at;
  e.timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
  e.timer.async_wait([w = weak_from_this(), raw](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self) return;
    auto it = self->entries_.find(raw);
    if (it == self->entries_.end()) return;
    Entry& entry = *it->second;
    entry.armed = std::numeric_limits<Timestamp>::max();
    if (entry.core->expiry() > now()) {
      self->arm(entry);
      return;
    }
    entry.core->handle_timeout(now());
    self->process(raw);
  });
}

void Transport::shut_down() {
  if (shut_) return;
  shut_ = true;
  std::vector<std::shared_ptr<Connection>> cores;
  for (auto& [raw, e] : entries_) cores.push_back(e->core);
  for (auto& c : cores) {
    c->close();
    process(c.get());
  }
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace kovra::p2p::quic
