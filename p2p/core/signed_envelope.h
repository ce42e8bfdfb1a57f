#pragma once

#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"

namespace kovra::p2p {

// A payload signed as a libp2p signed envelope (libp2p RFC 0002). The
// signature covers the domain, the payload type and the payload, each
// prefixed with its length as a uvarint, so a record signed for one
// purpose cannot be passed off as another.
struct SignedEnvelope {
  PublicKey public_key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;

  // Signs payload with key under domain.
  static SignedEnvelope seal(const Ed25519Keypair& key, std::string_view domain, ByteView payload_type,
                             ByteView payload);
  // Decodes an envelope and checks its signature under domain and that
  // it carries payload_type; an error otherwise.
  static Result<SignedEnvelope> open(ByteView in, std::string_view domain, ByteView payload_type);

  Bytes encode() const;
};

}  // namespace kovra::p2p
