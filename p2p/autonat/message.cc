/*
 * Translates between the AutoNAT structs and protobuf bodies. The encoders set the message type
 * and fill in the matching submessage; the decoders require both before reading further, so a
 * message of the wrong kind is an error and not an empty result. A missing peer id or status fails
 * the decoding, while an address that does not parse is merely left out.
 */
#include "p2p/autonat/message.h"

#include "p2p/autonat/autonat.pb.h"

namespace kovra::p2p::autonat {

namespace {

Bytes serialize(const pb::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return Bytes(out.begin(), out.end());
}

// Protobuf holds bytes fields in std::string; ids and addresses go in as raw binary, not as text.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string_view to_string(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::kOk:
      return "OK";
    case ResponseStatus::kDialError:
      return "E_DIAL_ERROR";
    case ResponseStatus::kDialRefused:
      return "E_DIAL_REFUSED";
    case ResponseStatus::kBadRequest:
      return "E_BAD_REQUEST";
    case ResponseStatus::kInternalError:
      return "E_INTERNAL_ERROR";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "E_INTERNAL_ERROR";
}

Bytes encode(const DialRequest& request) {
  pb::Message m;
  m.set_type(pb::Message::DIAL);
  pb::Message::PeerInfo* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(as_string(request.peer.bytes()));
  for (const Multiaddr& a : request.addrs) peer->add_addrs(as_string(a.to_bytes()));
  return serialize(m);
}

Bytes encode(const DialResponse& response) {
  pb::Message m;
  m.set_type(pb::Message::DIAL_RESPONSE);
  pb::Message::DialResponse* r = m.mutable_dialresponse();
  // The enumerators carry the wire numbers, so a cast is enough here and in decode_response;
  // renumbering one would change what peers read.
  r->set_status(static_cast<pb::Message::ResponseStatus>(response.status));
  if (!response.text.empty()) r->set_statustext(response.text);
  if (response.addr) r->set_addr(as_string(response.addr->to_bytes()));
  return serialize(m);
}

Result<DialRequest> decode_request(ByteView body) {
  pb::Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return Error("undecodable AutoNAT message");
  if (!m.has_type() || m.type() != pb::Message::DIAL || !m.has_dial()) return Error("not a dial request");
  if (!m.dial().has_peer() || !m.dial().peer().has_id()) return Error("dial request without a peer id");
  const std::string& id = m.dial().peer().id();
  Result<PeerId> peer = PeerId::from_bytes(as_bytes(id));
  if (!peer.ok()) return Error("dial request with an invalid peer id");
  DialRequest out{std::move(peer).value(), {}};
  // The list may come out empty and the request still decodes; DialBackPolicy::plan is what
  // refuses a request with nothing to dial.
  for (const std::string& raw : m.dial().peer().addrs()) {
    Result<Multiaddr> a = Multiaddr::from_bytes(as_bytes(raw));
    if (a.ok()) out.addrs.push_back(std::move(a).value());
  }
  return out;
}

Result<DialResponse> decode_response(ByteView body) {
  pb::Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return Error("undecodable AutoNAT message");
  if (!m.has_type() || m.type() != pb::Message::DIAL_RESPONSE || !m.has_dialresponse()) {
    return Error("not a dial response");
  }
  const pb::Message::DialResponse& r = m.dialresponse();
  // An unknown status value lands among the unknown fields: no status.
  if (!r.has_status()) return Error("dial response without a status");
  DialResponse out;
  out.status = static_cast<ResponseStatus>(r.status());
  out.text = r.statustext();
  if (r.has_addr()) {
    Result<Multiaddr> a =
        Multiaddr::from_bytes(as_bytes(r.addr()));
    // The address is an extra: when it does not parse, the status and text are still returned.
    if (a.ok()) out.addr = std::move(a).value();
  }
  return out;
}

}  // namespace kovra::p2p::autonat
