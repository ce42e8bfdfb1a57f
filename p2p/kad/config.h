#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "p2p/core/source_rate_limiter.h"
#include "p2p/kad/record_store.h"

namespace kovra::p2p::kad {

inline constexpr std::string_view kProtocolId = "/ipfs/kad/1.0.0";

// Server: answers DHT requests and offers the protocol to peers. Client:
// only asks.
enum class Mode { kClient, kServer };

struct Config {
  std::string protocol = std::string(kProtocolId);
  std::size_t max_packet_bytes = 16 * 1024;
  std::size_t k = 20;  // bucket size and replication factor
  std::size_t alpha = 3;
  std::chrono::milliseconds query_timeout{60'000};
  // One request: dialling, opening the stream and the answer.
  std::chrono::milliseconds stream_timeout{10'000};
  std::chrono::milliseconds pending_entry_timeout{60'000};

  std::chrono::milliseconds record_ttl{std::chrono::hours(48)};
  std::chrono::milliseconds record_replication_interval{std::chrono::hours(1)};
  std::chrono::milliseconds record_publication_interval{std::chrono::hours(22)};
  std::chrono::milliseconds provider_ttl{std::chrono::hours(48)};
  std::chrono::milliseconds provider_publication_interval{std::chrono::hours(12)};

  // A bootstrap runs this often while the table is not empty.
  std::chrono::milliseconds periodic_bootstrap_interval{std::chrono::minutes(5)};
  // New peers in a table that has fewer than k trigger a bootstrap, at
  // most one per this interval.
  std::chrono::milliseconds automatic_bootstrap_throttle{500};

  StoreLimits store{};

  // Server: requests served to one source, by its peer id and by its IP
  // address (an IPv6 one by its /64): a burst, then a steady rate. A
  // request past either resets its stream unanswered. An honest peer asks
  // a few at a time; without a bound, ADD_PROVIDERs with long address
  // lists, written back to back, keep the event loop decoding them. An
  // address's burst is a second of its rate: a flood that paused comes
  // back with no more than that, so the event loop is not taken over by
  // it for longer than a few milliseconds.
  SourceRates inbound_rates{RateLimit{256, std::chrono::microseconds(15'625)},   // 64 a second
                            RateLimit{256, std::chrono::microseconds(3'907)},    // 256 a second
                            1024, 4096};

  // nullopt: automatic, a server once an external address is confirmed.
  std::optional<Mode> mode = Mode::kClient;
};

}  // namespace kovra::p2p::kad
