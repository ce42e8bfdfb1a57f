/*
 * Writes a flag and payload as a length-prefixed protobuf frame, and cuts received bytes back into
 * frames. FrameDecoder::feed adds input to buffer_, where pos_ marks the first byte not yet
 * parsed, and whole frames queue in ready_ until next() takes them. A malformed or oversized frame
 * sets failed_, after which feed refuses all input.
 */
#include "p2p/transport/webrtc_direct/datachannel/framing.h"

#include <cassert>

#include "p2p/core/varint.h"

namespace kovra::p2p::webrtc_direct {

namespace {

// Protobuf field keys: field number << 3 | wire type.
constexpr std::uint8_t kFlagKey = (1 << 3) | 0;     // varint
constexpr std::uint8_t kMessageKey = (2 << 3) | 2;  // length-delimited

// Must count exactly the bytes append_frame writes after the prefix, because the result becomes
// that prefix. A lone kFin gives 1 + 1 = 2; the payload "hi" alone gives 1 + 1 + 2 = 4.
std::size_t body_size(std::optional<Flag> flag, std::size_t payload) {
  std::size_t n = 0;
  if (flag) n += 1 + uvarint_size(static_cast<std::uint8_t>(*flag));
  if (payload > 0) n += 1 + uvarint_size(payload) + payload;
  return n;
}

// Skips one field of an unknown number; false when it runs past the end
// or uses a wire type protobuf no longer allows.
bool skip_field(ByteView body, std::size_t& pos, std::uint64_t wire_type) {
  switch (wire_type) {
    case 0: {
      // A 64-bit varint takes up to ten bytes.
      auto v = read_uvarint(body.subspan(pos), 10);
      if (v.status != VarintStatus::kOk) return false;
      pos += v.length;
      return true;
    }
    case 1:
      if (body.size() - pos < 8) return false;
      pos += 8;
      return true;
    case 2: {
      auto v = read_uvarint(body.subspan(pos));
      // Compares the length with the bytes left instead of adding it to pos, so a huge value
      // cannot wrap the sum.
      if (v.status != VarintStatus::kOk || v.value > body.size() - pos - v.length) return false;
      pos += v.length + v.value;
      return true;
    }
    case 5:
      if (body.size() - pos < 4) return false;
      pos += 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_frame(Bytes& out, std::optional<Flag> flag, ByteView payload) {
  // Builds with NDEBUG drop this check, so the caller must keep the limit. With a flag, 16377
  // payload bytes make a body of 2 + 3 + 16377 = 16382, and the two-byte prefix brings the frame
  // to 16384.
  assert(payload.size() <= kMaxFramePayload);
  append_uvarint(out, body_size(flag, payload.size()));
  if (flag) {
    out.push_back(kFlagKey);
    append_uvarint(out, static_cast<std::uint8_t>(*flag));
  }
  // An empty payload leaves the field out, so the receiver cannot tell it from no payload.
  if (!payload.empty()) {
    out.push_back(kMessageKey);
    append_uvarint(out, payload.size());
    append(out, payload);
  }
}

Bytes encode_frame(std::optional<Flag> flag, ByteView payload) {
  Bytes out;
  out.reserve(body_size(flag, payload.size()) + 3);
  append_frame(out, flag, payload);
  return out;
}

Result<Frame> parse_frame_body(ByteView body) {
  Frame frame;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Protobuf keys are varints of up to five bytes; other decoders accept
    // non-minimal ones, so this one does too.
    auto key = read_uvarint(body.subspan(pos), 5);
    if (key.status != VarintStatus::kOk) return Error("malformed frame: bad field key");
    pos += key.length;
    const std::uint64_t field = key.value >> 3;
    const std::uint64_t wire = key.value & 7;
    if (field == 0) return Error("malformed frame: field number 0");
    if (field == 1 && wire == 0) {
      auto v = read_uvarint(body.subspan(pos), 10);
      if (v.status != VarintStatus::kOk) return Error("malformed frame: bad flag");
      pos += v.length;
      // An enum value this side does not know reads as no flag at all.
      if (v.value <= static_cast<std::uint8_t>(Flag::kFinAck)) frame.flag = static_cast<Flag>(v.value);
    } else if (field == 2 && wire == 2) {
      auto v = read_uvarint(body.subspan(pos));
      if (v.status != VarintStatus::kOk || v.value > body.size() - pos - v.length) {
        return Error("malformed frame: message field runs past the frame");
      }
      pos += v.length;
      // A repeated field replaces the earlier one, as protobuf merges.
      frame.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                           body.begin() + static_cast<std::ptrdiff_t>(pos + v.value));
      pos += v.value;
    } else if (field <= 2) {
      // Only unknown field numbers are skipped; fields 1 and 2 must have their own wire type.
      return Error("malformed frame: field of the wrong type");
    } else if (!skip_field(body, pos, wire)) {
      return Error("malformed frame: bad unknown field");
    }
  }
  return frame;
}

Status FrameDecoder::feed(ByteView bytes) {
  if (failed_) return Error("frame decoder failed earlier");
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  append(buffer_, bytes);
  return parse_available();
}

Status FrameDecoder::parse_available() {
  while (pos_ < buffer_.size()) {
    // Points into buffer_, so buffer_ must not change before this frame is parsed; that is why
    // consumed bytes are erased only after the loop.
    ByteView rest(buffer_.data() + pos_, buffer_.size() - pos_);
    auto len = read_uvarint(rest, 3);
    if (len.status == VarintStatus::kIncomplete) break;
    if (len.status == VarintStatus::kInvalid) {
      failed_ = true;
      return Error("bad frame length prefix");
    }
    // Tested before waiting for the body, so an oversized frame is refused as soon as its prefix
    // is read. A 16382-byte body with its two-byte prefix just fits.
    if (len.length + len.value > kMaxFrameSize) {
      failed_ = true;
      return Error("frame larger than 16384 bytes");
    }
    // pos_ stays on the prefix, so the next feed reads the length again with more bytes behind it.
    if (rest.size() < len.length + len.value) break;
    auto frame = parse_frame_body(rest.subspan(len.length, len.value));
    if (!frame.ok()) {
      failed_ = true;
      return frame.error();
    }
    // Frames queued before a later one fails stay here, and next() still returns them.
    ready_.push_back(std::move(frame.value()));
    pos_ += len.length + len.value;
  }
  // Keep the buffer small: drop the bytes of frames already cut out.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return ok_status();
}

std::optional<Frame> FrameDecoder::next() {
  // The queue is cleared only when a call finds it used up, so callers should call next() until it
  // returns nothing.
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[ready_pos_++]);
}

}  // namespace kovra::p2p::webrtc_direct
