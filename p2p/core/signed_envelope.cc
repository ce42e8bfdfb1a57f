/*
 * Signs a payload for a given purpose and checks such signatures. seal() and open() both build the
 * signed text with signed_bytes(), so the two sides cannot differ in layout. The domain goes into
 * the signature but not into the encoded message, so the opener must supply the same one.
 */
#include "p2p/core/signed_envelope.h"

#include <algorithm>

#include "p2p/core/envelope.pb.h"
#include "p2p/core/varint.h"

namespace kovra::p2p {

namespace {

// Domain "ab", type 01 and payload 05 06 give 02 61 62 01 01 02 05 06. Without the lengths, a byte
// moved from one field to the next would leave the result unchanged.
Bytes signed_bytes(std::string_view domain, ByteView payload_type, ByteView payload) {
  Bytes out;
  append_uvarint(out, domain.size());
  append(out, ByteView(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  append_uvarint(out, payload_type.size());
  append(out, payload_type);
  append_uvarint(out, payload.size());
  append(out, payload);
  return out;
}

// Built from a range, so zero bytes inside the data are kept.
std::string as_string(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

SignedEnvelope SignedEnvelope::seal(const Ed25519Keypair& key, std::string_view domain, ByteView payload_type,
                                    ByteView payload) {
  SignedEnvelope e{key.public_key(), Bytes(payload_type.begin(), payload_type.end()),
                   Bytes(payload.begin(), payload.end()), {}};
  e.signature = key.sign(signed_bytes(domain, payload_type, payload));
  return e;
}

Bytes SignedEnvelope::encode() const {
  pb::Envelope msg;
  msg.set_public_key(as_string(public_key.encode()));
  msg.set_payload_type(as_string(payload_type));
  msg.set_payload(as_string(payload));
  msg.set_signature(as_string(signature));
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<SignedEnvelope> SignedEnvelope::open(ByteView in, std::string_view domain, ByteView payload_type) {
  pb::Envelope msg;
  if (!msg.ParseFromArray(in.data(), static_cast<int>(in.size()))) return Error("invalid signed envelope protobuf");
  auto key = PublicKey::decode(to_bytes(msg.public_key()));
  if (!key.ok()) return key.error().context("signed envelope key");
  SignedEnvelope e{std::move(key).value(), to_bytes(msg.payload_type()), to_bytes(msg.payload()),
                   to_bytes(msg.signature())};
  // The form of std::equal with both ends also compares lengths, so a mere prefix does not match.
  if (!std::equal(e.payload_type.begin(), e.payload_type.end(), payload_type.begin(), payload_type.end())) {
    return Error("signed envelope carries another payload type");
  }
  // The key comes from the envelope itself, so success shows that its holder signed, not who that
  // is. A caller expecting a certain peer must compare public_key.
  if (!e.public_key.verify(signed_bytes(domain, e.payload_type, e.payload), e.signature)) {
    return Error("signed envelope signature does not verify");
  }
  return e;
}

}  // namespace kovra::p2p
