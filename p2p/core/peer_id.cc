/*
 * Derives peer ids from public keys and reads them from bytes or text. Whatever the text form,
 * parse() reduces it to multihash bytes and hands them to from_bytes(), where the rules for a
 * valid id are applied. The bytes are stored as given, and comparison, printing and key extraction
 * all work from them.
 */
#include "p2p/core/peer_id.h"

#include "p2p/core/multibase.h"
#include "p2p/core/multihash.h"
#include "p2p/core/varint.h"

namespace kovra::p2p {
namespace {

constexpr std::uint64_t kCidVersion1 = 0x01;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
// Used both to build and to check ids. The two must agree, or an id made here could be refused
// when read back.
constexpr std::size_t kMaxInlineKey = 42;

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  const Bytes encoded = key.encode();
  // An Ed25519 key encodes to 36 bytes, so it goes inline and gives an id of 38 bytes with code
  // and length.
  const Multihash mh =
      encoded.size() <= kMaxInlineKey ? Multihash::identity(encoded) : Multihash::sha256(encoded);
  return PeerId(mh.encode());
}

Result<PeerId> PeerId::from_bytes(ByteView in) {
  auto mh = Multihash::decode(in);
  if (!mh.ok()) return mh.error().context("invalid peer id");
  if (mh->code == Multihash::kIdentity) {
    // from_public_key would hash a key this long, so an inline id for it would never satisfy
    // matches().
    if (mh->digest.size() > kMaxInlineKey) return Error("invalid peer id: inline key too long");
    // Decoded only to validate it; public_key() decodes it again on demand.
    auto key = PublicKey::decode(mh->digest);
    if (!key.ok()) return key.error().context("invalid peer id");
  } else if (mh->code != Multihash::kSha256) {
    return Error("invalid peer id: unsupported multihash");
  }
  return PeerId(Bytes(in.begin(), in.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return Error("invalid peer id: empty text");
  // A multihash in base58 starts with "1" (identity) or "Qm" (SHA-256).
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto raw = base58_decode(text);
    if (!raw.ok()) return raw.error().context("invalid peer id");
    return from_bytes(*raw);
  }
  auto raw = multibase_decode(text);
  if (!raw.ok()) return raw.error().context("invalid peer id");
  // A view into raw, which has to stay alive until from_bytes copies the bytes at the end.
  ByteView in = *raw;
  const VarintRead version = read_uvarint(in);
  if (version.status != VarintStatus::kOk || version.value != kCidVersion1) {
    return Error("invalid peer id: not a CIDv1");
  }
  in = in.subspan(version.length);
  const VarintRead codec = read_uvarint(in);
  if (codec.status != VarintStatus::kOk || codec.value != kLibp2pKeyCodec) {
    return Error("invalid peer id: CID codec is not libp2p-key");
  }
  return from_bytes(in.subspan(codec.length));
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::string PeerId::to_cid() const {
  Bytes cid;
  append_uvarint(cid, kCidVersion1);
  append_uvarint(cid, kLibp2pKeyCodec);
  append(cid, bytes_);
  return multibase_encode(Multibase::kBase32, cid);
}

std::optional<PublicKey> PeerId::public_key() const {
  // A hashed id cannot give its key back, so callers need to get the key elsewhere and test it
  // with matches().
  auto mh = Multihash::decode(bytes_);
  if (!mh.ok() || mh->code != Multihash::kIdentity) return std::nullopt;
  auto key = PublicKey::decode(mh->digest);
  if (!key.ok()) return std::nullopt;
  return std::move(key).value();
}

}  // namespace kovra::p2p
