#pragma once

#include <cstdint>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::relay {

// The relay's signed promise that peer may be reached through it until
// expiration (Unix seconds). Peers hand it to others as proof of the
// reservation.
struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;

  // The signed envelope, signed with the relay's key.
  Bytes seal(const Ed25519Keypair& relay_key) const;
  // Decodes an envelope and checks that the relay it names signed it.
  static Result<Voucher> open(ByteView envelope);
};

}  // namespace kovra::p2p::relay
