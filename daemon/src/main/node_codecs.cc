/*
 * Turns protocol messages into CBOR bytes and back. The record codecs leave the format to the wire
 * types, and the text helpers here serve the protocols that answer with a plain string.
 */
#include "main/node_codecs.h"

#include "codec/cbor/reader.h"
#include "wire/cbor/records/work_request_cbor.h"
#include "codec/cbor/writer.h"

namespace kovra::daemon {

p2p::Bytes encode_cbor_text(const std::string& text) {
  p2p::Bytes out;
  cbor::Writer w(out);
  w.text(text);
  return out;
}

Result<std::string> decode_cbor_text(p2p::ByteView bytes) {
  cbor::Reader r(bytes);
  Result<std::string> text = r.read_text();
  if (!text.ok()) return text;
  // read_text stops after one item, so without this check a valid string followed by extra bytes
  // would be accepted.
  if (!r.at_end()) return Error("trailing bytes after the CBOR text");
  return text;
}

p2p::Bytes HandshakeCodec::encode_request(const Request& r) {
  p2p::Bytes out;
  r.serialize_cbor(out);
  return out;
}

Result<HandshakeCodec::Request> HandshakeCodec::decode_request(p2p::ByteView b) {
  return wire::HandshakeMessage::deserialize_cbor(b);
}

p2p::Bytes VerifyCodec::encode_request(const Request& r) {
  p2p::Bytes out;
  r.serialize_cbor(out);
  return out;
}

Result<VerifyCodec::Request> VerifyCodec::decode_request(p2p::ByteView b) {
  return wire::DraftSubmission::deserialize_cbor(b);
}

// Work requests go through free functions in wire, where the other two records use their own
// member functions.
p2p::Bytes ControlCodec::encode_request(const Request& r) {
  p2p::Bytes out;
  wire::serialize_work_request_cbor(r, out);
  return out;
}

Result<ControlCodec::Request> ControlCodec::decode_request(p2p::ByteView b) {
  return wire::deserialize_work_request_cbor(b);
}

}  // namespace kovra::daemon
