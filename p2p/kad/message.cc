/*
 * Converts DHT messages between the program's own structs and their protobuf form. Both encoders
 * go through to_pb and differ only in the length prefix. Decoding takes a body without that prefix
 * and rejects the whole message on a parse failure or unknown type, while a bad peer or address
 * costs only that entry.
 */
#include "p2p/kad/message.h"

#include "p2p/core/varint.h"
#include "p2p/kad/dht.pb.h"

namespace kovra::p2p::kad {

namespace {

void fill_peer(pb::Message::Peer& out, const PeerInfo& in) {
  const Bytes& id = in.id.bytes();
  out.set_id(id.data(), id.size());
  for (const auto& a : in.addresses) {
    const Bytes b = a.to_bytes();
    out.add_addrs(b.data(), b.size());
  }
  out.set_connection(static_cast<pb::Message::ConnectionType>(in.connection));
}

std::vector<PeerInfo> read_peers(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& in,
                                 std::size_t max_addresses) {
  std::vector<PeerInfo> out;
  for (const auto& p : in) {
    auto id = PeerId::from_bytes(as_bytes(p.id()));
    if (!id.ok()) continue;
    PeerInfo info{*id, {}, ConnectionType::kNotConnected};
    for (const auto& a : p.addrs()) {
      // Tested before parsing, so a limit of zero keeps the peer with no addresses.
      if (info.addresses.size() >= max_addresses) break;
      auto addr = Multiaddr::from_bytes(as_bytes(a));
      if (addr.ok() && !addr->empty()) info.addresses.push_back(std::move(addr).value());
    }
    const int c = static_cast<int>(p.connection());
    // An out-of-range value leaves kNotConnected and keeps the peer.
    if (c >= 0 && c <= 3) info.connection = static_cast<ConnectionType>(c);
    out.push_back(std::move(info));
  }
  return out;
}

pb::Message to_pb(const Message& m) {
  pb::Message out;
  out.set_type(static_cast<pb::Message::MessageType>(m.type));
  out.set_key(m.key.data(), m.key.size());
  // Left unset when absent, so that decoding can tell no record from one with empty fields.
  if (m.record) {
    auto* r = out.mutable_record();
    r->set_key(m.record->key.data(), m.record->key.size());
    r->set_value(m.record->value.data(), m.record->value.size());
    r->set_timereceived(m.record->time_received);
  }
  for (const auto& p : m.closer_peers) fill_peer(*out.add_closerpeers(), p);
  for (const auto& p : m.provider_peers) fill_peer(*out.add_providerpeers(), p);
  return out;
}

}  // namespace

Bytes encode_message(const Message& m) {
  const pb::Message msg = to_pb(m);
  // ByteSizeLong also caches the sizes that the next call relies on, so it must run first, with
  // msg unchanged in between.
  Bytes out(msg.ByteSizeLong());
  msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

Bytes encode_frame(const Message& m) {
  const pb::Message msg = to_pb(m);
  const std::size_t size = msg.ByteSizeLong();
  Bytes out;
  out.reserve(size + uvarint_size(size));
  append_uvarint(out, size);
  // The body starts right after the prefix: a size of 300 takes a two-byte varint, so head is 2
  // and the frame 302 bytes.
  const std::size_t head = out.size();
  out.resize(head + size);
  msg.SerializeWithCachedSizesToArray(out.data() + head);
  return out;
}

Result<Message> decode_message(ByteView body, std::size_t max_addresses_per_peer) {
  pb::Message in;
  // ParseFromArray takes an int length, so the size is checked before the cast.
  if (body.size() > static_cast<std::size_t>(INT32_MAX) ||
      !in.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error("DHT message is not a valid protobuf");
  }
  const int type = static_cast<int>(in.type());
  if (type < 0 || type > 5) return Error("DHT message has unknown type " + std::to_string(type));
  Message m;
  m.type = static_cast<MessageType>(type);
  m.key = to_bytes(in.key());
  if (in.has_record()) {
    m.record = Record{to_bytes(in.record().key()), to_bytes(in.record().value()), in.record().timereceived()};
  }
  m.closer_peers = read_peers(in.closerpeers(), max_addresses_per_peer);
  m.provider_peers = read_peers(in.providerpeers(), max_addresses_per_peer);
  return m;
}

}  // namespace kovra::p2p::kad
