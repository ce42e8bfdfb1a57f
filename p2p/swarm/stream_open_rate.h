#pragma once

#include <chrono>

#include "p2p/core/token_bucket.h"

namespace kovra::p2p {

// How fast one connection may open inbound streams. Honest peers open a
// few streams a second (a request, a lookup, a gossip stream that stays);
// every stream costs the node a negotiation, so a peer that opens and
// resets thousands a second would take the event loop for itself.
struct StreamOpenLimits {
  // Streams admitted: a burst of 256, then 64 a second.
  RateLimit opens{256, RateClock::duration(std::chrono::seconds(1)) / 64};
  // Streams refused for want of a token that the connection may pile up:
  // 1,024, forgiven at 128 a second. Past that the peer is not slowing
  // down, and its connection is closed.
  RateLimit refusals{1024, RateClock::duration(std::chrono::seconds(1)) / 128};
};

// One connection's inbound stream opens, judged as they come.
class StreamOpenRate {
 public:
  enum class Verdict {
    kAdmit,   // negotiate it
    kRefuse,  // reset it at once, unread
    kClose,   // reset it and close the connection
  };

  StreamOpenRate(StreamOpenLimits limits, TokenBucket::TimePoint now)
      : opens_(limits.opens, now), refusals_(limits.refusals, now) {}

  Verdict on_open(TokenBucket::TimePoint now) {
    if (opens_.try_take(now)) return Verdict::kAdmit;
    return refusals_.try_take(now) ? Verdict::kRefuse : Verdict::kClose;
  }

 private:
  TokenBucket opens_;
  TokenBucket refusals_;
};

}  // namespace kovra::p2p
