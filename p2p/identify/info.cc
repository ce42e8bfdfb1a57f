/*
 * Converts an Info to and from the protobuf message that peers exchange. encode_info sets the key
 * and the observed address just when they hold a value, and decode_info asks the message for their
 * presence, so an optional left empty comes back empty instead of as a zero-length field.
 */
#include "p2p/identify/info.h"

#include "p2p/identify/identify.pb.h"

namespace kovra::p2p::identify {

Bytes encode_info(const Info& info) {
  pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  if (info.public_key) {
    const Bytes key = info.public_key->encode();
    msg.set_publickey(std::string(key.begin(), key.end()));
  }
  for (const auto& a : info.listen_addrs) {
    const Bytes b = a.to_bytes();
    msg.add_listenaddrs(std::string(b.begin(), b.end()));
  }
  if (info.observed_addr) {
    const Bytes b = info.observed_addr->to_bytes();
    msg.set_observedaddr(std::string(b.begin(), b.end()));
  }
  for (const auto& p : info.protocols) msg.add_protocols(p);
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<Info> decode_info(ByteView message) {
  pb::Identify msg;
  // ParseFromArray takes an int length, hence the cast.
  if (!msg.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return Error("invalid identify message");
  }
  Info info;
  if (msg.has_publickey()) {
    auto key = PublicKey::decode(as_bytes(msg.publickey()));
    // The context tells a bad key apart from a message that did not parse.
    if (!key.ok()) return key.error().context("invalid identify public key");
    info.public_key = std::move(key).value();
  }
  info.protocol_version = msg.protocolversion();
  info.agent_version = msg.agentversion();
  for (const auto& raw : msg.listenaddrs()) {
    auto a = Multiaddr::from_bytes(as_bytes(raw));
    if (a.ok()) info.listen_addrs.push_back(std::move(a).value());
  }
  if (msg.has_observedaddr()) {
    auto a = Multiaddr::from_bytes(as_bytes(msg.observedaddr()));
    // An observed address that does not parse leaves the field empty, just as if the peer had sent
    // none.
    if (a.ok()) info.observed_addr = std::move(a).value();
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  return info;
}

}  // namespace kovra::p2p::identify
