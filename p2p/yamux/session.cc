#include "p2p/yamux/session.h"

#include <algorithm>

namespace kovra::p2p::yamux {

Session::Session(Side side, Config config)
    : side_(side),
      config_(config),
      scope_(MemoryScope::root("yamux session")),
      next_id_(side == Side::kClient ? 1 : 2) {}

Status Session::fail(std::string why) {
  if (!closed_) go_away(GoAwayCode::kProtocolError);
  closed_ = true;
  return Error("yamux: " + why);
}

void Session::write_header(FrameType type, std::uint16_t flags, std::uint32_t id,
                           std::uint32_t length) {
  Header{0, type, flags, id, length}.encode(output_);
  if (feeding_) answers_ += kHeaderSize;
}

std::optional<Event> Session::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Session::Stream> Session::admit(bool reserve) {
  if (windows_ + config_.initial_window > config_.connection_window) return std::nullopt;
  MemoryReservation reserved(scope_, config_.max_stream_window);
  if (reserve && !reserved.try_grow(config_.initial_window)) return std::nullopt;
  windows_ += config_.initial_window;
  Stream s{config_.initial_window, config_.initial_window, 0, config_.initial_window, std::move(reserved)};
  s.answered = reserve;
  return s;
}

void Session::erase(std::unordered_map<std::uint32_t, Stream>::iterator it) {
  windows_ -= it->second.window;
  streams_.erase(it);
}

Result<std::size_t> Session::frame_size(const Header& h) {
  if (h.version != 0) return fail("unsupported version " + std::to_string(h.version)).error();
  if (h.type != FrameType::kData) return kHeaderSize;
  // A frame beyond the window is refused before we buffer it.
  auto it = streams_.find(h.stream_id);
  const std::uint32_t window = it != streams_.end() ? it->second.receive_window : config_.initial_window;
  if (h.length > window) return fail("data frame exceeds the receive window").error();
  return kHeaderSize + h.length;
}

Status Session::feed(ByteView data) {
  if (closed_) return Error("yamux: session closed");
  feeding_ = true;
  auto st = parse(data);
  feeding_ = false;
  light_feeds_ = held_.size() <= kKeptFrameBuffer && partial_.size() <= kKeptFrameBuffer ? light_feeds_ + 1 : 0;
  // held_ is let go on the next feed: this one's events still point into it.
  if (light_feeds_ >= kLightBeforeShrinking && partial_.capacity() > kKeptFrameBuffer) Bytes(partial_).swap(partial_);
  return st;
}

Status Session::parse(ByteView data) {
  // Events of the last feed are gone by now.
  if (light_feeds_ >= kLightBeforeShrinking && held_.capacity() > kKeptFrameBuffer) {
    Bytes().swap(held_);
  } else {
    held_.clear();
  }
  // A frame cut off last time is completed with only the bytes it lacks;
  // everything after it is parsed where it lies, and only a new cut-off
  // tail is copied.
  if (!partial_.empty()) {
    if (partial_.size() < kHeaderSize) {
      const std::size_t take = std::min(kHeaderSize - partial_.size(), data.size());
      append(partial_, data.first(take));
      data = data.subspan(take);
      if (partial_.size() < kHeaderSize) return ok_status();
    }
    const Header h = Header::decode(partial_);
    auto size = frame_size(h);
    if (!size.ok()) return size.error();
    const std::size_t take = std::min(*size - partial_.size(), data.size());
    append(partial_, data.first(take));
    data = data.subspan(take);
    if (partial_.size() < *size) return ok_status();
    std::swap(held_, partial_);
    auto st = on_frame(h, ByteView(held_).subspan(kHeaderSize));
    if (!st.ok() || closed_) return st;
  }
  std::size_t used = 0;
  while (data.size() - used >= kHeaderSize) {
    const ByteView rest = data.subspan(used);
    const Header h = Header::decode(rest);
    auto size = frame_size(h);
    if (!size.ok()) return size.error();
    if (rest.size() < *size) break;
    auto st = on_frame(h, rest.subspan(kHeaderSize, *size - kHeaderSize));
    if (!st.ok() || closed_) return st;
    used += *size;
  }
  append(partial_, data.subspan(used));
  return ok_status();
}

Status Session::on_stream_flags(const Header& h, bool& inbound_opened) {
  inbound_opened = false;
  if ((h.flags & kSyn) == 0) return ok_status();
  if (h.stream_id == 0) return fail("SYN on stream 0");
  const bool ours = (h.stream_id % 2 == 1) == (side_ == Side::kClient);
  if (ours) return fail("peer opened a stream id of our parity");
  if (streams_.count(h.stream_id)) return fail("SYN for a stream already open");
  std::optional<Stream> admitted;
  if (!going_away_ && streams_.size() < config_.max_streams) {
    admitted = admit();
    if (!admitted) ++refused_for_memory_;
  }
  if (!admitted) {
    write_header(FrameType::kWindowUpdate, kRst, h.stream_id, 0);
    return ok_status();
  }
  streams_.emplace(h.stream_id, std::move(*admitted));
  write_header(FrameType::kWindowUpdate, kAck, h.stream_id, 0);
  events_.push_back(Event{Event::Kind::kInboundStream, h.stream_id, {}});
  inbound_opened = true;
  return ok_status();
}

Status Session::on_frame(const Header& h, ByteView body) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kSyn) write_header(FrameType::kPing, kAck, 0, h.length);
      return ok_status();
    case FrameType::kGoAway:
      closed_ = true;
      events_.push_back(Event{Event::Kind::kGoAway, 0, {}});
      return ok_status();
    case FrameType::kData:
    case FrameType::kWindowUpdate: break;
    default: return fail("unknown frame type");
  }
  bool opened = false;
  auto st = on_stream_flags(h, opened);
  if (!st.ok()) return st;
  auto it = streams_.find(h.stream_id);
  // Frames for streams we have forgotten (reset, refused or done) are
  // dropped; the peer may not have seen our RST yet.
  if (it == streams_.end()) return ok_status();
  Stream& s = it->second;
  if (h.flags & kRst) {
    erase(it);
    events_.push_back(Event{Event::Kind::kReset, h.stream_id, {}});
    return ok_status();
  }
  if (!s.answered) {
    // The peer's first frame on a stream of ours: from now on it may use
    // the first window, which must find room now or the stream is reset
    // (what this frame carries is dropped with it).
    s.answered = true;
    if (!s.reserved.try_grow(s.window)) {
      ++refused_for_memory_;
      erase(it);
      write_header(FrameType::kWindowUpdate, kRst, h.stream_id, 0);
      events_.push_back(Event{Event::Kind::kReset, h.stream_id, {}});
      return ok_status();
    }
  }
  if (h.type == FrameType::kWindowUpdate) {
    if (h.length > 0) {
      const std::uint64_t grown = static_cast<std::uint64_t>(s.send_window) + h.length;
      if (grown > 0xffffffffu) return fail("send window overflow");
      s.send_window = static_cast<std::uint32_t>(grown);
      if (!s.local_closed) events_.push_back(Event{Event::Kind::kWritable, h.stream_id, {}});
    }
  } else if (!body.empty()) {
    if (s.remote_closed) return fail("data after FIN");
    s.receive_window -= static_cast<std::uint32_t>(body.size());
    s.buffered += body.size();
    events_.push_back(Event{Event::Kind::kData, h.stream_id, body});
  }
  if (h.flags & kFin) {
    if (!s.remote_closed) {
      s.remote_closed = true;
      // Credit the peer can no longer use is no longer held for it.
      s.reserved.resize(s.buffered);
      events_.push_back(Event{Event::Kind::kRemoteClosed, h.stream_id, {}});
    }
    forget_if_done(h.stream_id);
  }
  return ok_status();
}

void Session::forget_if_done(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.local_closed && it->second.remote_closed) erase(it);
}

Result<std::uint32_t> Session::open_stream() {
  if (closed_ || going_away_) return Error("yamux: session closed");
  if (streams_.size() >= config_.max_streams) return Error("yamux: too many streams");
  if (next_id_ > 0xfffffffdu) return Error("yamux: stream ids exhausted");
  // Reserved once the peer answers: until then it can send nothing that
  // we would hold, so a peer that never answers costs no memory.
  auto admitted = admit(false);
  if (!admitted) return Error("yamux: the connection window is promised to other streams");
  const std::uint32_t id = next_id_;
  next_id_ += 2;
  streams_.emplace(id, std::move(*admitted));
  write_header(FrameType::kWindowUpdate, kSyn, id, 0);
  return id;
}

std::size_t Session::send_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_closed) return 0;
  return it->second.send_window;
}

std::size_t Session::send(std::uint32_t id, ByteView data) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end() || it->second.local_closed) return 0;
  Stream& s = it->second;
  const std::size_t n = std::min<std::size_t>(data.size(), s.send_window);
  for (std::size_t off = 0; off < n; off += config_.max_frame_data) {
    const std::size_t chunk = std::min(config_.max_frame_data, n - off);
    write_header(FrameType::kData, 0, id, static_cast<std::uint32_t>(chunk));
    append(output_, data.subspan(off, chunk));
  }
  s.send_window -= static_cast<std::uint32_t>(n);
  return n;
}

void Session::close(std::uint32_t id) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end() || it->second.local_closed) return;
  it->second.local_closed = true;
  write_header(FrameType::kWindowUpdate, kFin, id, 0);
  forget_if_done(id);
}

void Session::reset(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  erase(it);
  if (!closed_) write_header(FrameType::kWindowUpdate, kRst, id, 0);
}

void Session::consume(std::uint32_t id, std::size_t n) {
  auto it = streams_.find(id);
  if (closed_ || it == streams_.end()) return;
  Stream& s = it->second;
  s.buffered -= std::min<std::uint64_t>(n, s.buffered);
  if (s.remote_closed) {
    // Nothing more will come; no credit needed, and what was read is
    // no longer held.
    s.reserved.resize(s.buffered);
    return;
  }
  // What the peer may send plus what waits unread stays within the
  // window; credit goes back in batches, once less than half is left.
  const std::uint64_t committed = s.receive_window + s.buffered;
  if (committed >= s.window / 2) return;
  retune(s);
  const auto delta = static_cast<std::uint32_t>(s.window - committed);
  s.receive_window += delta;
  write_header(FrameType::kWindowUpdate, 0, id, delta);
}

void Session::retune(Stream& s) {
  const std::uint64_t committed = s.receive_window + s.buffered;
  if (s.buffered <= s.window / 4) {
    // The reader keeps up: the window, not the reader, holds the sender
    // back. Growth is optional and leaves room for others' first windows.
    const std::uint64_t grown = std::min<std::uint64_t>(std::uint64_t{s.window} * 2, config_.max_stream_window);
    const std::uint64_t more = grown - s.window;
    if (more > 0 && windows_ + more <= config_.connection_window &&
        s.reserved.resize(grown, MemoryNeed::kOptional)) {
      s.window = static_cast<std::uint32_t>(grown);
      windows_ += more;
    }
    return;
  }
  // A slow reader while the scope has nothing to spare: hand back what
  // the peer has not been credited yet, down to the protocol's window.
  if (s.window > config_.initial_window && scope_->available(MemoryNeed::kOptional) == 0) {
    const std::uint64_t shrunk =
        std::max<std::uint64_t>({s.window / 2, config_.initial_window, committed});
    windows_ -= s.window - shrunk;
    s.window = static_cast<std::uint32_t>(shrunk);
    s.reserved.resize(shrunk);
  }
}

void Session::go_away(GoAwayCode code) {
  if (going_away_) return;
  going_away_ = true;
  write_header(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(code));
}

}  // namespace kovra::p2p::yamux
