#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::webrtc_direct {

// The libp2p WebRTC message framing. Data channels carry messages, not
// bytes, and cannot half-close or reset one direction, so every
// data-channel message holds <uvarint length><protobuf Message>, where
//   message Message { optional Flag flag = 1; optional bytes message = 2; }
// and the flag ends or aborts one direction of the stream.
enum class Flag : std::uint8_t {
  kFin = 0,          // the sender sends no more
  kStopSending = 1,  // the sender reads no more and discards what comes
  kReset = 2,        // the sender abandons its sending side
  kFinAck = 3,       // the sender received our FIN and everything before it
};

// An encoded frame, length prefix included, is never larger than this:
// browsers refuse data-channel messages over 16 KiB.
inline constexpr std::size_t kMaxFrameSize = 16'384;
// The most payload one frame can carry next to a flag: the frame limit
// less two prefix bytes, two flag bytes and three bytes of field header.
inline constexpr std::size_t kMaxFramePayload = kMaxFrameSize - 7;

struct Frame {
  std::optional<Flag> flag;
  Bytes payload;
};

// Appends one frame to out. payload must be at most kMaxFramePayload.
void append_frame(Bytes& out, std::optional<Flag> flag, ByteView payload);
Bytes encode_frame(std::optional<Flag> flag, ByteView payload);

// Cuts the frames out of what one data channel receives. Peers send one
// frame per data-channel message, but a frame is taken wherever it
// starts, so frames split across messages or packed together are read
// too. A flag value this side does not know is ignored, as protobuf
// ignores unknown enum values.
class FrameDecoder {
 public:
  // Adds bytes; an error when they make a frame over kMaxFrameSize or one
  // that is not a valid Message. After an error the decoder stays failed.
  Status feed(ByteView bytes);
  // The next whole frame, in order.
  std::optional<Frame> next();
  // Bytes of an unfinished frame still held.
  std::size_t pending() const { return buffer_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  Status parse_available();

  Bytes buffer_;
  std::size_t pos_ = 0;
  std::vector<Frame> ready_;
  std::size_t ready_pos_ = 0;
  bool failed_ = false;
};

// Parses the protobuf body of one frame (without its length prefix).
Result<Frame> parse_frame_body(ByteView body);

}  // namespace kovra::p2p::webrtc_direct
