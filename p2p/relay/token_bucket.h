#pragma once

#include "p2p/core/token_bucket.h"

namespace kovra::p2p::relay {

// The relay's limits are the stack's token buckets on the steady clock.
using Clock = TokenBucket::Clock;
using TimePoint = TokenBucket::TimePoint;
using p2p::KeyedRateLimiter;
using p2p::RateLimit;
using p2p::TokenBucket;

}  // namespace kovra::p2p::relay
