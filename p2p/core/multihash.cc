/*
 * Builds multihashes and converts them to and from their byte form, a code and a length as
 * uvarints followed by the digest.
 */
#include "p2p/core/multihash.h"

#include "core/sha256.h"

#include "p2p/core/varint.h"

namespace kovra::p2p {

Multihash Multihash::identity(ByteView data) {
  return Multihash{kIdentity, Bytes(data.begin(), data.end())};
}

Multihash Multihash::sha256(ByteView data) {
  // Qualified, because plain sha256 would find the member function being defined.
  const Sha256Digest digest = kovra::sha256(data);
  return Multihash{kSha256, Bytes(digest.begin(), digest.end())};
}

Bytes Multihash::encode() const {
  Bytes out;
  append_uvarint(out, code);
  append_uvarint(out, digest.size());
  append(out, digest);
  return out;
}

Result<Multihash> Multihash::decode(ByteView in) {
  const VarintRead code = read_uvarint(in);
  if (code.status != VarintStatus::kOk) return Error("invalid multihash code");
  in = in.subspan(code.length);
  const VarintRead length = read_uvarint(in);
  if (length.status != VarintStatus::kOk) return Error("invalid multihash length");
  in = in.subspan(length.length);
  // Equality refuses both a truncated digest and trailing bytes.
  if (length.value != in.size()) return Error("multihash length does not match its digest");
  // PeerId::from_bytes relies on this check and does not test the size itself. Other codes pass
  // with a digest of any length, so callers must restrict them.
  if (code.value == kSha256 && in.size() != 32) {
    return Error("sha2-256 multihash digest must be 32 bytes");
  }
  return Multihash{code.value, Bytes(in.begin(), in.end())};
}

}  // namespace kovra::p2p
