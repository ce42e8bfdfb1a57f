/*
 * Translates hole punch messages to and from their protobuf body, trimming the address list on the
 * way out and skipping unreadable addresses on the way in.
 */
#include "p2p/dcutr/message.h"

#include "p2p/dcutr/holepunch.pb.h"

namespace kovra::p2p::dcutr {

Bytes encode(const Message& message) {
  pb::HolePunch out;
  out.set_type(message.type == MessageType::kSync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  // Stops at the first address that would not fit, even if a later one is shorter, so earlier
  // addresses take priority.
  for (const auto& a : message.addresses) {
    const Bytes raw = a.to_bytes();
    // Each entry costs its bytes, a length varint and a tag byte.
    if (out.ByteSizeLong() + raw.size() + 4 > kMaxMessageSize) break;
    out.add_obsaddrs(std::string(raw.begin(), raw.end()));
  }
  const std::string body = out.SerializeAsString();
  return Bytes(body.begin(), body.end());
}

Result<Message> decode(ByteView body) {
  pb::HolePunch in;
  if (!in.ParseFromArray(body.data(), static_cast<int>(body.size()))) return Error("malformed hole punch message");
  if (!in.has_type()) return Error("hole punch message without a type");
  Message out;
  // Anything but SYNC becomes CONNECT, which relies on unknown types being refused above.
  out.type = in.type() == pb::HolePunch::SYNC ? MessageType::kSync : MessageType::kConnect;
  for (const auto& raw : in.obsaddrs()) {
    auto a = Multiaddr::from_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (a.ok() && !a->empty()) out.addresses.push_back(std::move(a).value());
  }
  return out;
}

}  // namespace kovra::p2p::dcutr
