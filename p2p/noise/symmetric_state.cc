/*
 * Runs the key schedule of a handshake: h_ hashes what was exchanged and ck_ carries the secrets
 * mixed in so far. Both peers must make matching calls in the same order, or their hashes differ
 * and the next authenticated decryption fails.
 */
#include "p2p/noise/symmetric_state.h"

#include <openssl/hmac.h>

#include "core/sha256.h"

namespace kovra::p2p::noise {
namespace {

Hash hmac(ByteView key, ByteView data) {
  Hash out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

}  // namespace

std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, ByteView ikm) {
  const Hash temp = hmac(chaining_key, ikm);
  const Hash out1 = hmac(temp, Bytes{0x01});
  Bytes second(out1.begin(), out1.end());
  second.push_back(0x02);
  // The second output covers the first one plus the byte 0x02, 33 bytes in all.
  const Hash out2 = hmac(temp, second);
  return {out1, out2};
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name of up to 32 bytes is used as is, padded by the zeros h_ starts with.
  if (protocol_name.size() <= h_.size()) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = sha256(protocol_name);
  }
  ck_ = h_;
}

void SymmetricState::mix_key(ByteView ikm) {
  auto [ck, temp_k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
}

void SymmetricState::mix_hash(ByteView data) {
  Sha256 hasher;
  hasher.update(h_);
  hasher.update(data);
  h_ = hasher.finish();
}

Status SymmetricState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  auto st = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!st.ok()) return st;
  // Hashes only what this call appended, since out may already hold earlier data.
  mix_hash(ByteView(out).subspan(start));
  return ok_status();
}

Status SymmetricState::decrypt_and_hash(ByteView ciphertext, Bytes& out) {
  auto st = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (!st.ok()) return st;
  // The ciphertext is hashed, as on the sending side, and only after decryption, which needs the
  // previous h_.
  mix_hash(ciphertext);
  return ok_status();
}

std::pair<Key, Key> SymmetricState::split() const { return hkdf2(ck_, ByteView()); }

}  // namespace kovra::p2p::noise
