#include "p2p/gossipsub/keyed_digest.h"

#include <sodium.h>

#include <cstdlib>

namespace kovra::p2p::gossipsub {
namespace {

void update(crypto_generichash_state& st, const void* p, std::size_t n) {
  crypto_generichash_update(&st, static_cast<const unsigned char*>(p), n);
}

// Each field as presence, length and bytes: no two different messages
// feed the hash the same sequence.
void field(crypto_generichash_state& st, bool present, const std::string& value) {
  const std::uint64_t head[2] = {present ? 1u : 0u, value.size()};
  update(st, head, sizeof head);
  update(st, value.data(), value.size());
}

}  // namespace

KeyedDigest::KeyedDigest() {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
}

Digest KeyedDigest::of_id(std::string_view id) const {
  Digest out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), key_.data(), key_.size());
  return out;
}

Digest KeyedDigest::of_message(const pb::Message& m) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key_.data(), key_.size(), Digest().size());
  field(st, m.has_from(), m.from());
  field(st, m.has_data(), m.data());
  field(st, m.has_seqno(), m.seqno());
  field(st, m.has_topic(), m.topic());
  field(st, m.has_signature(), m.signature());
  field(st, m.has_key(), m.key());
  // Unknown fields are covered by the signature too; they are rare enough
  // that encoding the whole message for them costs nothing overall.
  const bool odd = !m.unknown_fields().empty();
  field(st, odd, odd ? m.SerializePartialAsString() : std::string());
  Digest out;
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

}  // namespace kovra::p2p::gossipsub
