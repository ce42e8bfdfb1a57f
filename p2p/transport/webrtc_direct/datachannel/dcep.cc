/*
 * Builds and parses the two DCEP messages that open a data channel: the open and its ack. Numbers
 * go big-endian through the put and get helpers. Label and protocol follow the fixed header back
 * to back without terminators, so only their length fields say where each ends.
 */
#include "p2p/transport/webrtc_direct/datachannel/dcep.h"

namespace kovra::p2p::webrtc_direct {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Does not check bounds: at + 1 must lie inside b. Bytes 0x01 0x00 read as 256.
std::uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// Message type, channel type, priority, reliability, label and protocol
// lengths: the fixed part of DATA_CHANNEL_OPEN.
constexpr std::size_t kOpenHeader = 12;

}  // namespace

Bytes encode_dcep_open(const DcepOpen& open) {
  Bytes out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kDcepOpenType);
  out.push_back(static_cast<std::uint8_t>(open.type));
  put16(out, open.priority);
  put32(out, open.reliability);
  // Both length fields are 16 bits wide, so label and protocol may each hold at most 65535 bytes.
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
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
  // Taken as it comes, even a value ChannelType does not name; SctpAssociation::on_dcep then
  // accepts kReliable alone.
  msg.open.type = static_cast<ChannelType>(m[1]);
  msg.open.priority = get16(m, 2);
  msg.open.reliability = get32(m, 4);
  const std::size_t label_len = get16(m, 8);
  const std::size_t protocol_len = get16(m, 10);
  // The header check above keeps this subtraction from wrapping. Bytes after both strings are
  // ignored.
  if (m.size() - kOpenHeader < label_len + protocol_len) return Error("DATA_CHANNEL_OPEN lengths run past its end");
  auto label = m.subspan(kOpenHeader, label_len);
  auto protocol = m.subspan(kOpenHeader + label_len, protocol_len);
  msg.open.label.assign(label.begin(), label.end());
  msg.open.protocol.assign(protocol.begin(), protocol.end());
  return msg;
}

}  // namespace kovra::p2p::webrtc_direct
