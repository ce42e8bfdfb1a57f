/*
 * Turns public keys into their protobuf form and back, and makes Ed25519 key pairs whose
 * signatures verify() can check. Keys are kept as plain bytes and copied into the fixed-size types
 * of the ed25519 functions for each operation. A key pair holds its seed and the public key
 * derived from it, because signing takes both.
 */
#include "p2p/core/keys.h"

#include <algorithm>

#include "core/ed25519.h"

#include "p2p/core/keys.pb.h"

namespace kovra::p2p {

Bytes PublicKey::encode() const {
  pb::PublicKey msg;
  msg.set_type(static_cast<pb::KeyType>(type));
  msg.set_data(std::string(data.begin(), data.end()));
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<PublicKey> PublicKey::decode(ByteView in) {
  pb::PublicKey msg;
  if (!msg.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
    return Error("invalid public key protobuf");
  }
  PublicKey key{static_cast<KeyType>(msg.type()), to_bytes(msg.data())};
  // Only Ed25519 keys have their length checked; other types pass with any length.
  if (key.type == KeyType::kEd25519 && key.data.size() != 32) {
    return Error("Ed25519 public key must be 32 bytes");
  }
  // A re-encoding that differs means fields out of order or repeated:
  // such a key would give two peer ids for one identity.
  if (key.encode() != Bytes(in.begin(), in.end())) {
    return Error("public key protobuf is not canonical");
  }
  return key;
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
  // The length checks must precede the copies below: std::copy does not look at the room in key
  // and sig, and data is a public field that may not have come through decode().
  if (type != KeyType::kEd25519 || data.size() != 32 || signature.size() != 64) return false;
  ed25519::PublicKey key;
  ed25519::Signature sig;
  std::copy(data.begin(), data.end(), key.begin());
  std::copy(signature.begin(), signature.end(), sig.begin());
  return ed25519::verify(key, message, sig) == ed25519::Verdict::kValid;
}

Ed25519Keypair Ed25519Keypair::generate() {
  const ed25519::Seed seed = ed25519::random_seed();
  // from_seed() fails only on a wrong length, and a Seed has the length it wants, so value() is
  // taken without a check.
  return std::move(from_seed(seed).value());
}

Result<Ed25519Keypair> Ed25519Keypair::from_seed(ByteView seed) {
  if (seed.size() != kSeedSize) return Error("Ed25519 seed must be 32 bytes");
  ed25519::Seed s;
  std::copy(seed.begin(), seed.end(), s.begin());
  const ed25519::PublicKey pub = ed25519::public_key_from_seed(s);
  Ed25519Keypair kp;
  kp.seed_ = s;
  kp.public_ = PublicKey{KeyType::kEd25519, Bytes(pub.begin(), pub.end())};
  return kp;
}

Bytes Ed25519Keypair::sign(ByteView message) const {
  ed25519::PublicKey pub;
  std::copy(public_.data.begin(), public_.data.end(), pub.begin());
  const ed25519::Signature sig = ed25519::sign(seed_, pub, message);
  return Bytes(sig.begin(), sig.end());
}

}  // namespace kovra::p2p
