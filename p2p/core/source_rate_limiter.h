#pragma once

#include <optional>

#include "p2p/core/bytes.h"
#include "p2p/core/inline_key.h"
#include "p2p/core/peer_id.h"
#include "p2p/core/token_bucket.h"

namespace kovra::p2p {

// How often one source may have a request served: by its peer id and by
// the address it comes from (a source_address_key), each with a table of
// at most max_* buckets.
struct SourceRates {
  RateLimit per_peer;
  RateLimit per_address;
  std::size_t max_peers = 1024;
  std::size_t max_addresses = 4096;
};

// The two buckets of every source of one kind of request. Peer ids cost
// nothing to make, and a table full of them forgets the oldest, so the
// bucket of the address is what holds a source with many ids back.
class SourceRateLimiter {
 public:
  using TimePoint = RateClock::time_point;

  explicit SourceRateLimiter(const SourceRates& rates)
      : peer_(rates.per_peer, rates.max_peers), address_(rates.per_address, rates.max_addresses) {}

  // Takes a token from each bucket of the source; true when both had one.
  // Both are charged even when the first is empty: a source that keeps
  // asking keeps paying. A source without an address has only its peer's.
  bool admit(const PeerId& peer, const std::optional<Bytes>& address, TimePoint now) {
    const bool by_peer = peer_.try_take(PeerKey(peer.bytes()), now);
    const bool by_address = !address || address_.try_take(AddressKey(*address), now);
    return by_peer && by_address;
  }
  // Forgets buckets that have filled up again.
  void prune(TimePoint now) {
    peer_.prune(now);
    address_.prune(now);
  }
  // Buckets held, of peers and of addresses.
  std::size_t size() const { return peer_.size() + address_.size(); }

 private:
  // Every peer id fits whole (see InlineKey); an address key is 4 or 8
  // bytes.
  using PeerKey = InlineKey<44>;
  using AddressKey = InlineKey<16>;

  KeyedRateLimiter<PeerKey> peer_;
  KeyedRateLimiter<AddressKey> address_;
};

}  // namespace kovra::p2p
