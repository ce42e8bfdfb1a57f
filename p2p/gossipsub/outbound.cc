#include "p2p/gossipsub/outbound.h"

#include <algorithm>
#include <cstring>

#include "p2p/core/varint.h"

namespace kovra::p2p::gossipsub {
namespace {

// RPC field 2 (publish), length-delimited.
constexpr std::uint8_t kPublishTag = 2 << 3 | 2;
// RPC field 3 (control), length-delimited.
constexpr std::size_t kControlTagSize = 1;

// Bytes the control field takes at the end of rpc's encoding. protobuf
// writes fields in number order, so what precedes it is the subscriptions
// (field 1), and the publish entries (field 2) belong between the two.
std::size_t control_size(const pb::RPC& rpc) {
  if (!rpc.has_control()) return 0;
  const std::size_t n = rpc.control().GetCachedSize();
  return kControlTagSize + uvarint_size(n) + n;
}

std::uint8_t* write_uvarint(std::uint8_t* at, std::uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<std::uint8_t>(v);
  return at;
}

// One entry of an RPC's publish list: tag, length, message.
std::size_t entry_size(const pb::Message& m) {
  const std::size_t n = m.ByteSizeLong();
  return 1 + uvarint_size(n) + n;
}

}  // namespace

pb::RPC Outbound::to_rpc() const {
  pb::RPC whole = rpc;
  for (const auto& m : publish) *whole.add_publish() = *m;
  return whole;
}

std::size_t Outbound::body_size() const {
  std::size_t n = rpc.ByteSizeLong();
  for (const auto& m : publish) n += entry_size(*m);
  return n;
}

void Outbound::append_frame(Bytes& out) const {
  // body_size() leaves every cached size current, which the writes below
  // rely on.
  const std::size_t body = body_size();
  append_uvarint(out, body);
  const std::size_t start = out.size();
  out.resize(start + body);
  std::uint8_t* base = out.data() + start;
  const std::size_t own = rpc.GetCachedSize();
  const std::size_t tail = control_size(rpc);
  // The subscriptions, then the messages, then the control part: the
  // order protobuf itself writes the merged RPC in. rpc is written first
  // and its control part moved to the end to make room.
  rpc.SerializeWithCachedSizesToArray(base);
  std::uint8_t* at = base + (own - tail);
  std::memmove(base + body - tail, at, tail);
  for (const auto& m : publish) {
    *at++ = kPublishTag;
    at = write_uvarint(at, m->GetCachedSize());
    at = m->SerializeWithCachedSizesToArray(at);
  }
}

}  // namespace kovra::p2p::gossipsub
