#include "p2p/core/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "p2p/core/keys.pb.h"

namespace kovra::p2p {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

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
  if (type != KeyType::kEd25519 || data.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Ed25519Keypair Ed25519Keypair::generate() {
  Bytes seed(kSeedSize);
  RAND_bytes(seed.data(), static_cast<int>(seed.size()));
  return std::move(from_seed(seed).value());
}

Result<Ed25519Keypair> Ed25519Keypair::from_seed(ByteView seed) {
  if (seed.size() != kSeedSize) return Error("Ed25519 seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Error("invalid Ed25519 seed");
  Bytes pub(32);
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Error("cannot derive Ed25519 public key");
  }
  Ed25519Keypair kp;
  kp.seed_.assign(seed.begin(), seed.end());
  kp.public_ = PublicKey{KeyType::kEd25519, std::move(pub)};
  return kp;
}

Bytes Ed25519Keypair::sign(ByteView message) const {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size());
  return sig;
}

}  // namespace kovra::p2p
