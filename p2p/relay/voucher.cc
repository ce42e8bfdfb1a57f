/*
 * Turns a voucher into a signed envelope and back. The domain and payload type must be the same in
 * seal() and open(), or the envelope does not open. seal() does not compare the key with the relay
 * field, and open() returns the expiration without looking at a clock; callers do both.
 */
#include "p2p/relay/voucher.h"

#include "p2p/core/signed_envelope.h"
#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/protocol.h"

namespace kovra::p2p::relay {

Bytes Voucher::seal(const Ed25519Keypair& relay_key) const {
  pb::ReservationVoucher msg;
  msg.set_relay(std::string(relay.bytes().begin(), relay.bytes().end()));
  msg.set_peer(std::string(peer.bytes().begin(), peer.bytes().end()));
  msg.set_expiration(expiration);
  std::string payload;
  msg.SerializeToString(&payload);
  return SignedEnvelope::seal(relay_key, kVoucherDomain, kVoucherPayloadType, to_bytes(payload)).encode();
}

Result<Voucher> Voucher::open(ByteView envelope) {
  auto env = SignedEnvelope::open(envelope, kVoucherDomain, kVoucherPayloadType);
  if (!env.ok()) return env.error();
  pb::ReservationVoucher msg;
  if (!msg.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size()))) {
    return Error("invalid reservation voucher");
  }
  auto relay = PeerId::from_bytes(to_bytes(msg.relay()));
  auto peer = PeerId::from_bytes(to_bytes(msg.peer()));
  if (!relay.ok() || !peer.ok()) return Error("reservation voucher names an invalid peer id");
  // The envelope's signature only proves that the key it carries signed it; this ties that key to
  // the relay named in the payload.
  if (!relay->matches(env->public_key)) return Error("reservation voucher is not signed by its relay");
  return Voucher{std::move(relay).value(), std::move(peer).value(), msg.expiration()};
}

}  // namespace kovra::p2p::relay
