#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// Largest RPC frame read or written. Peers cannot observe it beyond the
// limit itself; it bounds what one frame can make us buffer.
inline constexpr std::size_t kMaxRpcFrame = 1 << 20;
// Frames up to this are decoded where they are read: one read's worth, far
// more than an honest peer's RPCs. A bigger one takes milliseconds, each
// field its own allocation, and the node decodes it on another thread.
inline constexpr std::size_t kMaxFrameDecodedInTurn = 64 * 1024;

// The RPC as one frame: unsigned varint length, then the protobuf bytes.
Bytes encode_frame(const pb::RPC& rpc);

// The RPC as one or more frames of at most max_frame bytes each (a single
// entry larger than that still gets a frame of its own): a busy heartbeat
// can produce more gossip than a peer accepts in one frame.
std::vector<Bytes> encode_frames(const pb::RPC& rpc, std::size_t max_frame);

// Decodes one frame body (without its length prefix).
Result<pb::RPC> decode_rpc(ByteView body);

// Splits a stream of frames into their bodies, undecoded, so that the
// caller can decode each where it likes. After feed() returns an error the
// stream is unusable: the peer sent a frame we refuse, so the caller
// should reset the stream.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kMaxRpcFrame) : max_frame_(max_frame) {}

  Status feed(ByteView in);
  // The next whole frame's body, or nothing until more bytes arrive. It
  // points into the reader's buffer, so it stays valid until the next
  // feed(), and later polls do not move it.
  std::optional<ByteView> poll();

 private:
  struct Frame {
    std::size_t offset;
    std::size_t size;
  };
  std::size_t max_frame_;
  Bytes buffer_;
  std::size_t parsed_ = 0;  // where the next frame's length starts
  std::deque<Frame> ready_;
  bool failed_ = false;
};

// Splits a stream of frames into RPCs, as FrameReader does, decoding each.
class RpcReader {
 public:
  explicit RpcReader(std::size_t max_frame = kMaxRpcFrame) : frames_(max_frame) {}

  Status feed(ByteView in);
  // The next whole RPC, or nothing until more bytes arrive.
  std::optional<pb::RPC> poll();

 private:
  FrameReader frames_;
  std::deque<pb::RPC> ready_;
  bool failed_ = false;
};

}  // namespace kovra::p2p::gossipsub
