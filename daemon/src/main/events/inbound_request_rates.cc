/*
 * Looks up the per-peer and per-address request limits for a protocol id by exact match.
 */
#include "main/events/inbound_request_rates.h"

#include <chrono>

#include "main/events/node_topics.h"

namespace kovra::events {

namespace {

using std::chrono::milliseconds;

// The second value is the time that earns one more request: 500 ms allows 2 a second, 100 ms
// allows 10 and 20 ms allows 50.
constexpr p2p::RateLimit kPerPeer{10, milliseconds(500)};
constexpr p2p::RateLimit kCostlyPerAddress{40, milliseconds(100)};
constexpr p2p::RateLimit kCheapPerAddress{100, milliseconds(20)};

}  // namespace

std::optional<p2p::SourceRates> inbound_request_rates(std::string_view protocol_id) {
  if (protocol_id == kControlProtocol || protocol_id == kLedgerSyncProtocol) {
    return p2p::SourceRates{kPerPeer, kCostlyPerAddress};
  }
  if (protocol_id == kHandshakeProtocol || protocol_id == kVerifyProtocol) {
    return p2p::SourceRates{kPerPeer, kCheapPerAddress};
  }
  return std::nullopt;
}

}  // namespace kovra::events
