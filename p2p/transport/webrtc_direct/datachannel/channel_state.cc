/*
 * Keeps the state of one stream carried over a data channel, without doing any I/O. Incoming
 * messages are decoded into frames, whose payload waits in unread_ for read() and whose flags move
 * the state on. Replies and local closes are queued in control_ as encoded frames. A reset or a
 * closed channel ends the stream for good, and the first reason given is kept.
 */
#include "p2p/transport/webrtc_direct/datachannel/channel_state.h"

#include <algorithm>
#include <cstring>

namespace kovra::p2p::webrtc_direct {

Status ChannelState::receive(ByteView message) {
  if (reset_ || gone_) return ok_status();  // nothing of a dead stream matters
  if (auto st = decoder_.feed(message); !st.ok()) {
    reset(st.error().message());
    return st;
  }
  // One message may complete several frames. A bad one resets the stream, which queues a RESET for
  // the peer, and the error also goes to the caller.
  while (auto frame = decoder_.next()) {
    if (auto st = on_frame(std::move(*frame)); !st.ok()) {
      reset(st.error().message());
      return st;
    }
    if (reset_) break;
  }
  return ok_status();
}

Status ChannelState::on_frame(Frame frame) {
  // Payload is handled before the flag, so a frame with both data and FIN still delivers its data.
  if (!frame.payload.empty()) {
    // Data past the peer's FIN is a fault of this stream only.
    if (fin_received_) return Error("data after FIN");
    if (!stop_sent_) {
      if (unread_pos_ > 0 && unread_pos_ == unread_.size()) {
        unread_.clear();
        unread_pos_ = 0;
      }
      append(unread_, frame.payload);
    }
  }
  if (!frame.flag) return ok_status();
  switch (*frame.flag) {
    case Flag::kFin:
      // A repeated FIN is not acknowledged again.
      if (!fin_received_) {
        fin_received_ = true;
        queue_control(Flag::kFinAck);
      }
      break;
    case Flag::kStopSending:
      stop_received_ = true;
      break;
    case Flag::kReset:
      mark_reset("stream reset by the peer");
      control_.clear();
      break;
    case Flag::kFinAck:
      // An acknowledgement that comes before our FIN is ignored, so it cannot make closable() true
      // early.
      if (fin_sent_) fin_ack_received_ = true;
      break;
  }
  return ok_status();
}

// Takes at most kMaxFramePayload bytes and reports how many, so the caller must come back with the
// rest.
Result<ChannelState::Framed> ChannelState::frame_data(ByteView data) {
  if (reset_ || gone_) return Error(reset_reason_);
  if (stop_received_) return Error("the peer stopped reading the stream");
  if (fin_sent_) return Error("stream closed for writing");
  const std::size_t n = std::min(data.size(), kMaxFramePayload);
  return Framed{encode_frame(std::nullopt, data.first(n)), n};
}

void ChannelState::close_write() {
  if (fin_sent_ || reset_ || gone_) return;
  // Set when the FIN is queued, so frame_data() refuses data from here on.
  fin_sent_ = true;
  queue_control(Flag::kFin);
}

void ChannelState::stop_reading() {
  if (stop_sent_ || reset_ || gone_) return;
  stop_sent_ = true;
  unread_.clear();
  unread_pos_ = 0;
  queue_control(Flag::kStopSending);
}

void ChannelState::reset(std::string reason) {
  if (reset_ || gone_) return;
  // What was queued no longer matters; the RESET says it all.
  control_.clear();
  // Queued after the clear, so RESET is the only control frame left; mark_reset() does not touch
  // control_.
  queue_control(Flag::kReset);
  mark_reset(std::move(reason));
}

// Unlike a reset, this keeps unread_, so bytes that had already arrived can still be read. Queued
// control frames are dropped even if the stream was reset before.
void ChannelState::channel_closed(std::string reason) {
  control_.clear();
  if (reset_ || gone_) return;
  gone_ = true;
  reset_reason_ = std::move(reason);
}

std::size_t ChannelState::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), unread());
  // Nothing to copy may mean no buffer at all: memcpy must not see null.
  if (n == 0) return 0;
  std::memcpy(out.data(), unread_.data() + unread_pos_, n);
  // Reading 4 of 10 bytes only moves the position to 4; the buffer is cleared once all are read.
  unread_pos_ += n;
  if (unread_pos_ == unread_.size()) {
    unread_.clear();
    unread_pos_ = 0;
  }
  return n;
}

// Both directions must be finished: ours by an acknowledged FIN or the peer's STOP_SENDING, the
// peer's by its FIN. Calling stop_reading() does not replace that FIN.
bool ChannelState::closable() const {
  if (reset_ || gone_) return true;
  const bool sending_done = (fin_sent_ && fin_ack_received_) || stop_received_;
  return sending_done && fin_received_;
}

void ChannelState::queue_control(Flag flag) { control_.push_back(encode_frame(flag, {})); }

void ChannelState::mark_reset(std::string reason) {
  reset_ = true;
  reset_reason_ = std::move(reason);
  unread_.clear();
  unread_pos_ = 0;
}

}  // namespace kovra::p2p::webrtc_direct
