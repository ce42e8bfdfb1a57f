#include "p2p/transport/webrtc_direct/datachannel/data_channel_connection.h"

#include <boost/asio/post.hpp>

namespace kovra::p2p::webrtc_direct {

// ---- DataChannelStream ----

DataChannelStream::DataChannelStream(std::shared_ptr<DataChannelConnection> conn, ChannelId id,
                                     std::uint64_t serial)
    : conn_(std::move(conn)), id_(id), serial_(serial), readable_(conn_->ex_), writable_(conn_->ex_) {}

DataChannelStream::~DataChannelStream() { conn_->release(*this); }

asio::awaitable<Result<std::size_t>> DataChannelStream::do_read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    auto* e = conn_->find(*this);
    if (!e) co_return Error("stream closed");
    auto& state = e->state;
    if (state.unread() > 0) {
      const std::size_t n = state.read(buf);
      conn_->update_receive_pause();
      co_return n;
    }
    if (state.read_finished()) co_return std::size_t{0};
    if (const std::string* why = state.read_error()) co_return Error(*why);
    co_await readable_.wait();
  }
}

asio::awaitable<Status> DataChannelStream::write_all(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto* e = conn_->find(*this);
    if (!e) co_return Error("stream closed");
    auto framed = e->state.frame_data(data.subspan(done));
    if (!framed.ok()) co_return framed.error();
    // Flags queued earlier (a FIN_ACK) go before more data.
    if (conn_->is_live(*this)) conn_->settle(id_);
    e = conn_->find(*this);
    if (!e) co_return Error("stream closed");
    if (e->state.has_control()) {
      co_await writable_.wait();
      continue;
    }
    auto sent = conn_->send_message(id_, framed->message);
    if (!sent.ok()) co_return sent.error();
    if (!*sent) {
      co_await writable_.wait();
      continue;
    }
    done += framed->consumed;
  }
  co_return ok_status();
}

asio::awaitable<Status> DataChannelStream::close_write() {
  auto* e = conn_->find(*this);
  if (!e) co_return Error("stream closed");
  auto& state = e->state;
  // A stream that died before its FIN went out cannot end cleanly.
  if ((state.is_reset() || state.channel_gone()) && !state.fin_sent()) co_return Error(*state.read_error());
  state.close_write();
  if (conn_->is_live(*this)) conn_->settle(id_);
  // Done once the FIN is in SCTP's hands, which delivers it reliably.
  for (;;) {
    e = conn_->find(*this);
    if (!e || !e->state.has_control() || e->channel_closed) co_return ok_status();
    co_await writable_.wait();
  }
}

void DataChannelStream::reset() {
  if (auto* e = conn_->find(*this)) {
    e->state.reset();
    if (conn_->is_live(*this)) conn_->settle(id_);
    readable_.notify();
    writable_.notify();
  }
}

bool DataChannelStream::is_reset() const {
  auto* e = conn_->find(*this);
  return !e || e->state.is_reset() || e->state.channel_gone();
}

void DataChannelStream::stop_reading() {
  if (auto* e = conn_->find(*this)) {
    e->state.stop_reading();
    if (conn_->is_live(*this)) conn_->settle(id_);
    conn_->update_receive_pause();
  }
}

// ---- DataChannelConnection ----

namespace {

// How often receiving paused for want of room looks for it again.
constexpr auto kRoomRetry = std::chrono::milliseconds(200);

}  // namespace

DataChannelConnection::DataChannelConnection(asio::any_io_executor ex, DataChannelConfig config)
    : ex_(std::move(ex)),
      config_(config),
      scope_(MemoryScope::root("data channels")),
      receive_buffer_(scope_),
      unread_(scope_) {
  receive_buffer_.try_grow(config_.sctp.receive_buffer);
}

void DataChannelConnection::limit_memory(std::shared_ptr<MemoryScope> scope) {
  MemoryReservation buffer(scope), unread(scope);
  const bool room = buffer.try_grow(receive_buffer_.size()) && unread.try_grow(unread_.size());
  scope_ = std::move(scope);
  if (!room) {
    receive_buffer_.reset();
    unread_.reset();
    abort("no memory for the connection's receive buffers");
    return;
  }
  receive_buffer_ = std::move(buffer);
  unread_ = std::move(unread);
}

DataChannelConnection::~DataChannelConnection() = default;

Result<std::shared_ptr<DataChannelConnection>> DataChannelConnection::create(asio::any_io_executor ex, DtlsRole role,
                                                                             SctpAssociation::PacketSink sink,
                                                                             DataChannelConfig config) {
  std::shared_ptr<DataChannelConnection> c(new DataChannelConnection(ex, config));
  auto assoc = SctpAssociation::create(ex, role, std::move(sink), config.sctp);
  if (!assoc.ok()) return assoc.error();
  c->assoc_ = std::move(assoc.value());
  if (auto st = c->assoc_->open_negotiated_channel(kHandshakeChannel); !st.ok()) return st.error();
  c->add_entry(kHandshakeChannel);
  // The association lives inside the connection, so the handler never
  // outlives it.
  c->assoc_->set_event_handler([raw = c.get()](SctpEvent e) { raw->on_event(std::move(e)); });
  // Room for the first message before any arrives.
  c->update_receive_pause();
  return c;
}

void DataChannelConnection::receive_packet(ByteView packet) {
  // A handler may drop the last outside reference; we go at the end.
  auto self = shared_from_this();
  assoc_->receive_packet(packet);
}

std::shared_ptr<AsyncStream> DataChannelConnection::handshake_stream() {
  if (handshake_closed_) return nullptr;
  if (auto s = handshake_.lock()) return s;
  if (!find(kHandshakeChannel)) return nullptr;
  auto s = adopt(kHandshakeChannel, entries_.at(kHandshakeChannel));
  handshake_ = s;
  return s;
}

void DataChannelConnection::close_handshake_stream() {
  if (handshake_closed_) return;
  handshake_closed_ = true;
  handshake_linger_.reset();
  auto* e = find(kHandshakeChannel);
  if (!e) return;
  e->state.channel_closed("handshake channel closed");
  if (!e->channel_closed) {
    e->channel_closed = true;
    assoc_->close_channel(kHandshakeChannel);
  }
  wake(kHandshakeChannel);
  // The peer may open its next channel on id 0 once the reset is done,
  // while the handshake's holder still has this stream.
  retire(kHandshakeChannel);
}

void DataChannelConnection::close_handshake_stream_after_peer_moves_on(std::chrono::milliseconds grace) {
  if (handshake_closed_ || handshake_linger_) return;
  std::weak_ptr<DataChannelConnection> weak = weak_from_this();
  handshake_linger_ = std::make_unique<Deadline>(ex_, grace, [weak] {
    // Posted: the deadline must not be destroyed from inside its own run.
    if (auto self = weak.lock())
      asio::post(self->ex_, [weak] {
        if (auto s = weak.lock()) s->end_handshake_linger();
      });
  });
}

void DataChannelConnection::end_handshake_linger() {
  if (!handshake_linger_) return;
  handshake_linger_.reset();
  close_handshake_stream();
}

void DataChannelConnection::start(InboundHandler on_inbound, ClosedHandler on_closed) {
  on_inbound_ = std::move(on_inbound);
  on_closed_ = std::move(on_closed);
  started_ = true;
  auto self = shared_from_this();
  for (auto [id, serial] : std::exchange(early_, {})) {
    Entry* e = find(id);
    if (!e || e->serial != serial) {
      auto it = retired_.find(serial);
      e = it == retired_.end() ? nullptr : &it->second;
    }
    if (!e || !e->awaiting_start) continue;
    e->awaiting_start = false;
    on_inbound_(adopt(id, *e));
  }
  if (assoc_->is_closed() && !closed_reported_) on_association_closed("connection closed");
}

Result<std::shared_ptr<AsyncStream>> DataChannelConnection::open_stream() {
  if (is_closed()) return Error("connection closed");
  std::size_t in_use = entries_.size() - (entries_.count(kHandshakeChannel) ? 1 : 0);
  if (in_use >= config_.max_channels) return Error("too many data channels");
  auto id = assoc_->open_channel();
  if (!id.ok()) return id.error();
  if (entries_.count(*id)) return Error("data channel id in use");
  return std::shared_ptr<AsyncStream>(adopt(*id, add_entry(*id)));
}

void DataChannelConnection::close() {
  if (closing_) return;
  closing_ = true;
  for (auto& [id, e] : entries_) e.state.channel_closed("connection closed");
  assoc_->shutdown();
  wake_all();
}

void DataChannelConnection::abort(const std::string& reason) {
  closing_ = true;
  // The Closed event the association emits ends the streams and tells
  // the swarm, from a posted run.
  assoc_->abort(reason);
}

std::size_t DataChannelConnection::stream_count() const {
  // Streams waiting for start() have their stream set too.
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) {
    if (id != kHandshakeChannel && e.owned()) ++n;
  }
  for (const auto& [serial, e] : retired_) {
    if (e.owned()) ++n;
  }
  return n;
}

std::shared_ptr<DataChannelStream> DataChannelConnection::adopt(ChannelId id, Entry& e) {
  auto s = std::make_shared<DataChannelStream>(shared_from_this(), id, e.serial);
  e.stream = s.get();
  return s;
}

DataChannelConnection::Entry& DataChannelConnection::add_entry(ChannelId id) {
  auto& e = entries_.emplace(id, Entry(config_.stream_unread_limit)).first->second;
  e.serial = next_serial_++;
  return e;
}

DataChannelConnection::Entry* DataChannelConnection::find(ChannelId id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

DataChannelConnection::Entry* DataChannelConnection::find(const DataChannelStream& s) {
  if (auto* e = find(s.id_); e && e->serial == s.serial_) return e;
  auto it = retired_.find(s.serial_);
  return it == retired_.end() ? nullptr : &it->second;
}

bool DataChannelConnection::is_live(const DataChannelStream& s) {
  auto* e = find(s.id_);
  return e && e->serial == s.serial_;
}

void DataChannelConnection::retire(ChannelId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  e.channel_closed = true;
  e.fin_ack_wait.reset();
  if (e.owned()) {
    const std::uint64_t serial = e.serial;
    retired_.emplace(serial, std::move(e));
  }
  entries_.erase(it);
  update_receive_pause();
}

void DataChannelConnection::on_event(SctpEvent event) {
  auto self = shared_from_this();
  std::visit(
      [&](auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, sctp_event::Established> || std::is_same_v<T, sctp_event::Writable>) {
          settle_all();
          wake_all();
        } else if constexpr (std::is_same_v<T, sctp_event::ChannelOpened>) {
          // The association opens only ids it no longer holds: an entry
          // still there is of a channel that is gone, not a clash.
          if (auto* old = find(ev.id)) {
            old->state.channel_closed();
            wake(ev.id);
            retire(ev.id);
          }
          end_handshake_linger();
          std::size_t in_use = entries_.size() - (entries_.count(kHandshakeChannel) ? 1 : 0);
          if (closing_ || in_use >= config_.max_channels) {
            assoc_->close_channel(ev.id);
            return;
          }
          auto& entry = add_entry(ev.id);
          if (started_) {
            on_inbound_(adopt(ev.id, entry));
          } else {
            entry.awaiting_start = true;
            early_.emplace_back(ev.id, entry.serial);
          }
        } else if constexpr (std::is_same_v<T, sctp_event::ChannelMessage>) {
          on_message(ev.id, std::move(ev.data), ev.oversized);
        } else if constexpr (std::is_same_v<T, sctp_event::ChannelClosed>) {
          if (ev.id == kHandshakeChannel) {
            handshake_closed_ = true;
            handshake_linger_.reset();
          }
          auto* e = find(ev.id);
          if (!e) return;
          e->state.channel_closed();
          wake(ev.id);
          // The association answers the reset itself.
          retire(ev.id);
        } else if constexpr (std::is_same_v<T, sctp_event::Closed>) {
          on_association_closed(ev.reason);
        }
      },
      event);
}

void DataChannelConnection::on_message(ChannelId id, Bytes data, bool oversized) {
  if (id != kHandshakeChannel) end_handshake_linger();
  auto* e = find(id);
  if (!e) return;
  // Nobody reads the handshake channel once its stream is dropped.
  if (id == kHandshakeChannel && handshake_linger_ && !e->stream) return;
  if (oversized) {
    e->state.reset("data-channel message larger than 16384 bytes");
  } else {
    // A bad frame resets this stream alone; the error has done its work.
    (void)e->state.receive(data);
  }
  settle(id);
  wake(id);
  update_receive_pause();
}

Result<bool> DataChannelConnection::send_message(ChannelId id, ByteView message) {
  return assoc_->send(id, message);
}

void DataChannelConnection::settle(ChannelId id) {
  auto* e = find(id);
  if (!e || e->channel_closed) return;
  auto& state = e->state;
  while (state.has_control()) {
    auto sent = assoc_->send(id, state.front_control());
    if (!sent.ok()) {
      // The channel or the association is gone: nothing more can be said.
      state.channel_closed(sent.error().message());
      break;
    }
    if (!*sent) return;  // the rest goes on the next Writable
    state.pop_control();
  }
  const bool ended_but_unacked = state.fin_sent() && state.fin_received() && !state.fin_acked() &&
                                 !state.is_reset() && !state.channel_gone();
  if (ended_but_unacked && !e->fin_ack_wait && !e->fin_ack_timed_out) {
    std::weak_ptr<DataChannelConnection> weak = weak_from_this();
    e->fin_ack_wait = std::make_unique<Deadline>(ex_, config_.fin_ack_timeout, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      if (auto* entry = self->find(id)) {
        entry->fin_ack_timed_out = true;
        asio::post(self->ex_, [weak, id] {
          if (auto s = weak.lock()) s->settle(id);
        });
      }
    });
  }
  if (state.closable() || e->fin_ack_timed_out) {
    assoc_->close_channel(id);
    wake(id);
    retire(id);
  }
}

void DataChannelConnection::settle_all() {
  std::vector<ChannelId> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, e] : entries_) ids.push_back(id);
  for (auto id : ids) settle(id);
}

void DataChannelConnection::wake(ChannelId id) {
  auto* e = find(id);
  if (e && e->stream) {
    e->stream->readable_.notify();
    e->stream->writable_.notify();
  }
}

void DataChannelConnection::wake_all() {
  for (auto& [id, e] : entries_) {
    if (e.stream) {
      e.stream->readable_.notify();
      e.stream->writable_.notify();
    }
  }
}

void DataChannelConnection::release(const DataChannelStream& s) {
  if (retired_.erase(s.serial_) != 0) {
    update_receive_pause();
    return;
  }
  if (!is_live(s)) return;
  const ChannelId id = s.id_;
  auto* e = find(id);
  e->stream = nullptr;
  if (id == kHandshakeChannel) {
    if (handshake_linger_) {
      e->state.discard_unread();
      update_receive_pause();
    } else {
      close_handshake_stream();
    }
    return;
  }
  if (e->channel_closed) {
    forget(id);
    return;
  }
  auto& state = e->state;
  // An owner that lets go of a stream still open one way gives it up;
  // one that ended both ways only waits for the peer's FIN_ACK. One that
  // finished writing (a responder that wrote its answer and closed) must
  // not reset: the peer may not have read the answer yet, and a RESET
  // makes it drop what is unread. It only says it reads no more.
  const bool both_ended = (state.fin_sent() || state.stop_received()) && state.fin_received();
  if (!both_ended && state.fin_sent())
    state.stop_reading();
  else if (!both_ended)
    state.reset("stream dropped");
  // Nobody reads it any more; left in place it would hold the whole
  // association's receiving back.
  state.discard_unread();
  settle(id);
  update_receive_pause();
}

void DataChannelConnection::forget(ChannelId id) {
  entries_.erase(id);
  update_receive_pause();
}

void DataChannelConnection::update_receive_pause() {
  std::size_t total = 0;
  bool one_over = false;
  for (const auto& [id, e] : entries_) {
    total += e.state.unread();
    one_over = one_over || e.state.over_limit();
  }
  for (const auto& [serial, e] : retired_) {
    total += e.state.unread();
    one_over = one_over || e.state.over_limit();
  }
  // usrsctp hands over one message more before we look again, so room
  // for it is reserved ahead. Without that room what is held stays
  // reserved (the last message was in the room kept for it) and nothing
  // more is taken.
  const bool room = unread_.resize(total + config_.sctp.max_message);
  if (!room) unread_.resize(total);
  assoc_->set_receive_paused(!room || one_over || total > config_.connection_unread_limit);
  if (room || assoc_->is_closed()) {
    room_retry_.reset();
  } else if (!room_retry_) {
    std::weak_ptr<DataChannelConnection> weak = weak_from_this();
    room_retry_ = std::make_unique<Deadline>(ex_, kRoomRetry, [weak] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->ex_, [weak] {
        if (auto s = weak.lock()) {
          s->room_retry_.reset();
          s->update_receive_pause();
        }
      });
    });
  }
}

void DataChannelConnection::on_association_closed(const std::string& reason) {
  for (auto& [id, e] : entries_) {
    e.state.channel_closed(reason);
    e.channel_closed = true;
    e.fin_ack_wait.reset();
  }
  wake_all();
  // Entries whose streams are gone are of no more use.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.owned() ? std::next(it) : entries_.erase(it);
  }
  if (!started_ || closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(Error(reason));
}

}  // namespace kovra::p2p::webrtc_direct
