#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/transport/webrtc_direct/datachannel/framing.h"

namespace kovra::p2p::webrtc_direct {

// One libp2p stream over one data channel, without any I/O: the
// data-channel messages of the peer go in, the messages to send and the
// bytes to read come out. It tracks both directions apart:
//
//   sending:   open -> FIN sent -> FIN_ACK received
//              open -> STOP_SENDING received (we may send nothing more)
//   receiving: open -> FIN received (FIN_ACK queued) -> drained
//              open -> STOP_SENDING sent (data discarded, flags still read)
//   either:    RESET sent or received ends both at once.
//
// A message that is not a valid frame or exceeds the frame limit resets
// this stream only; the data channel and its siblings are unharmed.
// The channel may be closed (an SCTP stream reset) once closable() says
// so: both directions finished, or the stream reset.
class ChannelState {
 public:
  // unread_limit bounds the received bytes held for the reader; past it
  // the peer is told nothing but the owner should stop taking messages
  // from the association (see over_limit()).
  explicit ChannelState(std::size_t unread_limit = 1 << 20) : unread_limit_(unread_limit) {}

  // One data-channel message from the peer. Malformed or oversized input
  // resets the stream (a RESET is queued) and is returned as the error.
  Status receive(ByteView message);

  // Frames up to kMaxFramePayload bytes of data and returns the encoded
  // message together with how much of data it holds; an error when the
  // sending side is closed, stopped by the peer or reset. data must not
  // be empty.
  struct Framed {
    Bytes message;
    std::size_t consumed = 0;
  };
  Result<Framed> frame_data(ByteView data);
  // Queues a FIN (once); later writes fail.
  void close_write();
  // Queues STOP_SENDING (once) and drops what is unread; later data from
  // the peer is discarded, while its flags are still acted on.
  void stop_reading();
  // Drops what is unread without telling the peer: the reader is gone
  // and only the closing handshake is left to finish.
  void discard_unread() {
    unread_.clear();
    unread_pos_ = 0;
  }
  // Queues a RESET unless one was sent or received; both sides end.
  void reset(std::string reason = "stream reset");
  // The data channel went away (the peer reset its SCTP stream, or the
  // association ended) without the stream ending both ways: writes fail
  // at once; reads still return what arrived (SCTP delivered everything
  // sent before the reset), then an error, or the end when the peer's FIN
  // had come.
  void channel_closed(std::string reason = "data channel closed");

  // Control messages (FIN, FIN_ACK, STOP_SENDING, RESET) waiting to be
  // sent, oldest first. The owner sends them before further data.
  bool has_control() const { return !control_.empty(); }
  const Bytes& front_control() const { return control_.front(); }
  void pop_control() { control_.pop_front(); }

  // Reading: copies out what arrived. 0 with read_finished() means the
  // peer ended its side; read_error() is set once nothing more can come
  // (reset, or the channel gone without the peer's FIN).
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t unread() const { return unread_.size() - unread_pos_; }
  bool readable() const { return unread() > 0 || read_finished() || read_error() != nullptr; }
  const std::string* read_error() const { return reset_ || gone_ ? &reset_reason_ : nullptr; }
  bool read_finished() const { return fin_received_ && unread() == 0; }
  bool over_limit() const { return unread() > unread_limit_; }

  bool write_closed() const { return fin_sent_ || stop_received_ || reset_ || gone_; }
  bool fin_sent() const { return fin_sent_; }
  bool fin_acked() const { return fin_ack_received_; }
  bool fin_received() const { return fin_received_; }
  bool stop_sent() const { return stop_sent_; }
  bool stop_received() const { return stop_received_; }
  bool is_reset() const { return reset_; }
  bool channel_gone() const { return gone_; }
  const std::string& reset_reason() const { return reset_reason_; }

  // Nothing more can pass in either direction, so the data channel may be
  // closed: reset, gone, or our FIN acknowledged and the peer's FIN received
  // (with the peer's STOP_SENDING standing in for our FIN_ACK wait, as
  // the peer reads nothing more). Control messages still queued must be
  // sent before the channel is closed.
  bool closable() const;

 private:
  Status on_frame(Frame frame);
  void queue_control(Flag flag);
  void mark_reset(std::string reason);

  std::size_t unread_limit_;
  FrameDecoder decoder_;
  Bytes unread_;
  std::size_t unread_pos_ = 0;
  std::deque<Bytes> control_;
  std::string reset_reason_;
  bool fin_sent_ = false;
  bool fin_ack_received_ = false;
  bool fin_received_ = false;
  bool stop_sent_ = false;
  bool stop_received_ = false;
  bool reset_ = false;
  bool gone_ = false;
};

}  // namespace kovra::p2p::webrtc_direct
