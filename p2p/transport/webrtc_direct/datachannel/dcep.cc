#include "p2p/transport/webrtc_direct/datachannel/dcep.h"

#include "p2p/core/big_endian.h"

namespace kovra::p2p::webrtc_direct {

namespace {


// Message type, channel type, priority, reliability, label and protocol
// lengths: the fixed part of DATA_CHANNEL_OPEN.
constexpr std::size_t kOpenHeader = 12;

}  // namespace

Bytes encode_dcep_open(const DcepOpen& open) {
  Bytes out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kDcepOpenType);
  out.push_back(static_cast<std::uint8_t>(open.type));
  append_be16(out, open.priority);
  append_be32(out, open.reliability);
  append_be16(out, static_cast<std::uint16_t>(open.label.size()));
  append_be16(out, static_cast<std::uint16_t>(open.protocol.size()));
  append(out, as_bytes(open.label));
  append(out, as_bytes(open.protocol));
  return out;
}

Bytes encode_dcep_ack() { return Bytes{kDcepAckType}; }

Result<DcepMessage> parse_dcep(ByteView m) {
  if (m.empty()) return Error("empty DCEP message");
  DcepMessage msg;
  if (m[0] == kDcepAckType) {
    msg.is_ack = true;
    return msg;
  }
  if (m[0] != kDcepOpenType) return Error("unknown DCEP message type " + std::to_string(m[0]));
  if (m.size() < kOpenHeader) return Error("truncated DATA_CHANNEL_OPEN");
  msg.open.type = static_cast<ChannelType>(m[1]);
  msg.open.priority = read_be16(m.data() + 2);
  msg.open.reliability = read_be32(m.data() + 4);
  const std::size_t label_len = read_be16(m.data() + 8);
  const std::size_t protocol_len = read_be16(m.data() + 10);
  if (m.size() - kOpenHeader < label_len + protocol_len) return Error("DATA_CHANNEL_OPEN lengths run past its end");
  auto label = m.subspan(kOpenHeader, label_len);
  auto protocol = m.subspan(kOpenHeader + label_len, protocol_len);
  msg.open.label.assign(label.begin(), label.end());
  msg.open.protocol.assign(protocol.begin(), protocol.end());
  return msg;
}

}  // namespace kovra::p2p::webrtc_direct
