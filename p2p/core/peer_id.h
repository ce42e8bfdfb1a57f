#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"

namespace kovra::p2p {

// A peer's identity: the multihash of its protobuf-encoded public key
// (identity multihash for keys of up to 42 encoded bytes, SHA-256 above).
class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);

  // in must be a whole multihash: identity holding a valid public key, or
  // a 32-byte SHA-256 digest.
  static Result<PeerId> from_bytes(ByteView in);

  // Accepts the base58btc multihash form ("12D3KooW...", "Qm...") and the
  // CIDv1 form (multibase text of version 1, codec libp2p-key).
  static Result<PeerId> parse(std::string_view text);

  // The multihash bytes.
  const Bytes& bytes() const { return bytes_; }
  std::string to_base58() const;
  // CIDv1, libp2p-key codec, base32 ("bafz...").
  std::string to_cid() const;
  std::string to_string() const { return to_base58(); }

  // The key an identity-multihash peer id embeds; nullopt for hashed ids.
  std::optional<PublicKey> public_key() const;

  // True when key is the key this peer id names.
  bool matches(const PublicKey& key) const { return from_public_key(key) == *this; }

  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace kovra::p2p

template <>
struct std::hash<kovra::p2p::PeerId> {
  std::size_t operator()(const kovra::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
