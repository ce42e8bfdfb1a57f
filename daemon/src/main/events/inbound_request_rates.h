#pragma once

#include <optional>
#include <string_view>

#include "p2p/core/source_rate_limiter.h"

namespace kovra::events {

// How often one peer, and one address, may have requests of each of the
// node's request-response protocols served (none for an unknown id). The
// node's honest peers send about one exchange a second: a handshake per
// connection, a ledger range request per tick, a work request now and
// then. Past the rate a request is refused before it is read.
//
// Every protocol lets one peer have 2 exchanges a second, after a burst
// of 10. By address (IPv4 whole, IPv6 by /64), where many peer ids of one
// host add up:
//   - control/work, which has the node sign and publish the request to
//     every subscriber, and ledger sync, whose range answers read the
//     ledger under its lock and may run to megabytes: 10 a second after a
//     burst of 40;
//   - the handshake and verify, which cost a log line and a lock: 50 a
//     second after a burst of 100.
std::optional<p2p::SourceRates> inbound_request_rates(std::string_view protocol_id);

}  // namespace kovra::events
