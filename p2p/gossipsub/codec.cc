/*
 * Turns protobuf RPCs into length-prefixed byte frames, and an incoming byte stream back into
 * RPCs. An RPC too big for one frame is cut into single entries, which are regrouped and encoded
 * like any other RPC. On the way in, FrameReader gathers bytes in one buffer and records where
 * whole bodies lie, and RpcReader decodes those into a queue. An error sticks in either reader,
 * but what was queued before it can still be polled.
 */
#include "p2p/gossipsub/codec.h"

#include "p2p/core/varint.h"

namespace kovra::p2p::gossipsub {

Bytes encode_frame(const pb::RPC& rpc) {
  // This call also caches the nested sizes that SerializeWithCachedSizesToArray relies on, so rpc
  // must not change in between.
  const std::size_t size = rpc.ByteSizeLong();
  Bytes out;
  out.reserve(size + uvarint_size(size));
  append_uvarint(out, size);
  const std::size_t head = out.size();
  out.resize(head + size);
  rpc.SerializeWithCachedSizesToArray(out.data() + head);
  return out;
}

std::vector<Bytes> encode_frames(const pb::RPC& rpc, std::size_t max_frame) {
  // The 10 leaves room for the longest length prefix a 64-bit size can need, so an RPC just under
  // the limit may be split although it would fit.
  if (rpc.ByteSizeLong() + 10 <= max_frame) {
    // Built in place: a braced list would copy the frame once more.
    std::vector<Bytes> one;
    one.push_back(encode_frame(rpc));
    return one;
  }
  // Each entry becomes its own small RPC; those are packed greedily. The
  // size of a merge never exceeds the sum of its parts, so the running sum
  // is a safe bound.
  std::vector<pb::RPC> pieces;
  // Only the kinds of entry listed here reach the split frames; a new RPC field needs its own line
  // or it is lost.
  for (const auto& sub : rpc.subscriptions()) *pieces.emplace_back().add_subscriptions() = sub;
  for (const auto& m : rpc.publish()) *pieces.emplace_back().add_publish() = m;
  const pb::ControlMessage& c = rpc.control();
  for (const auto& x : c.ihave()) *pieces.emplace_back().mutable_control()->add_ihave() = x;
  for (const auto& x : c.iwant()) *pieces.emplace_back().mutable_control()->add_iwant() = x;
  for (const auto& x : c.graft()) *pieces.emplace_back().mutable_control()->add_graft() = x;
  for (const auto& x : c.prune()) *pieces.emplace_back().mutable_control()->add_prune() = x;
  for (const auto& x : c.idontwant()) *pieces.emplace_back().mutable_control()->add_idontwant() = x;

  std::vector<Bytes> frames;
  pb::RPC current;
  std::size_t size = 0;
  for (const pb::RPC& piece : pieces) {
    const std::size_t n = piece.ByteSizeLong();
    // With a limit of 100 and pieces of 40 bytes, two fit (40 + 40 + 10) and the third starts a
    // new frame. Testing size > 0 keeps an oversized first piece from pushing out an empty frame.
    if (size > 0 && size + n + 10 > max_frame) {
      frames.push_back(encode_frame(current));
      current.Clear();
      size = 0;
    }
    current.MergeFrom(piece);
    size += n;
  }
  if (size > 0) frames.push_back(encode_frame(current));
  return frames;
}

Result<pb::RPC> decode_rpc(ByteView body) {
  pb::RPC rpc;
  if (body.size() > static_cast<std::size_t>(INT32_MAX) ||
      !rpc.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error("gossipsub rpc is not a valid protobuf");
  }
  return rpc;
}

Status FrameReader::feed(ByteView in) {
  if (failed_) return Error("gossipsub stream already failed");
  // The bodies earlier polls handed out are let go now; frames not yet
  // polled stay where they are.
  const std::size_t done = ready_.empty() ? parsed_ : ready_.front().offset;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  // Offsets count from the buffer's start, so they shift with the erased bytes: a waiting body at
  // 2 and parsed_ at 7 become 0 and 5.
  for (Frame& f : ready_) f.offset -= done;
  parsed_ -= done;
  append(buffer_, in);
  std::size_t off = parsed_;
  Status status;
  while (off < buffer_.size()) {
    const auto len = read_uvarint(ByteView(buffer_).subspan(off));
    if (len.status == VarintStatus::kIncomplete) break;
    if (len.status == VarintStatus::kInvalid) {
      status = Error("gossipsub frame length is not a valid varint");
      break;
    }
    if (len.value > max_frame_) {
      status = Error("gossipsub frame of " + std::to_string(len.value) + " bytes exceeds " +
                     std::to_string(max_frame_));
      break;
    }
    // Leaves off on the length prefix, which the next feed reads again. Subtracting on the left
    // avoids an overflow in adding len.value to off.
    if (buffer_.size() - off - len.length < len.value) break;
    ready_.push_back(Frame{off + len.length, static_cast<std::size_t>(len.value)});
    off += len.length + len.value;
  }
  parsed_ = off;
  if (!status.ok()) failed_ = true;
  return status;
}

std::optional<ByteView> FrameReader::poll() {
  if (ready_.empty()) return std::nullopt;
  const Frame f = ready_.front();
  ready_.pop_front();
  return ByteView(buffer_).subspan(f.offset, f.size);
}

Status RpcReader::feed(ByteView in) {
  if (failed_) return Error("gossipsub stream already failed");
  Status status = frames_.feed(in);
  // What came whole before a refused frame is still the peer's to deliver.
  while (auto body = frames_.poll()) {
    auto rpc = decode_rpc(*body);
    // Frames behind a bad body stay undecoded, since later feeds return early.
    if (!rpc.ok()) {
      status = rpc.error();
      break;
    }
    ready_.push_back(std::move(rpc).value());
  }
  if (!status.ok()) failed_ = true;
  return status;
}

std::optional<pb::RPC> RpcReader::poll() {
  if (ready_.empty()) return std::nullopt;
  pb::RPC rpc = std::move(ready_.front());
  ready_.pop_front();
  return rpc;
}

}  // namespace kovra::p2p::gossipsub
