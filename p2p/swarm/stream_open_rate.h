#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>

#include "p2p/core/token_bucket.h"
#include "runtime/ip_source.h"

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
  // In order of severity: of two verdicts, the larger is the stricter.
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

// How fast all inbound connections from one IP address (an IPv6 one by its
// /64) may open streams together. A connection's own rate starts afresh
// with every connection, so a peer that is closed for churning and dials
// again, under a new id if it likes, would buy a new burst of
// negotiations each time; the address's rate outlives its connections.
struct SourceStreamOpenLimits {
  // Streams admitted from one address: a burst of 1,024, then 256 a
  // second, however many connections share it.
  RateLimit opens{1024, RateClock::duration(std::chrono::seconds(1)) / 256};
  // Refusals the address may pile up: 4,096, forgiven at 512 a second.
  RateLimit refusals{4096, RateClock::duration(std::chrono::seconds(1)) / 512};
  // An address past its refusals has the connection closed, and new
  // connections from it are closed as they are accepted, before any
  // handshake, for this long.
  std::chrono::milliseconds closed_for{10'000};
  // Addresses with a rate of their own; past it the one asked least
  // recently starts afresh, and addresses kept out at once.
  std::size_t max_addresses = 4096;
};

class SourceStreamOpenRate {
 public:
  using Address = boost::asio::ip::address;
  using Verdict = StreamOpenRate::Verdict;
  using TimePoint = TokenBucket::TimePoint;

  explicit SourceStreamOpenRate(SourceStreamOpenLimits limits)
      : limits_(limits), opens_(limits.opens, limits.max_addresses), refusals_(limits.refusals, limits.max_addresses) {}

  Verdict on_open(const Address& source, TimePoint now) {
    const Address key = runtime::source_key(source);
    if (opens_.try_take(key, now)) return Verdict::kAdmit;
    if (refusals_.try_take(key, now)) return Verdict::kRefuse;
    keep_out(key, now);
    return Verdict::kClose;
  }
  // False while connections from source are closed as they come.
  bool admits_connections(const Address& source, TimePoint now) const {
    auto it = kept_out_.find(runtime::source_key(source));
    return it == kept_out_.end() || it->second <= now;
  }
  // Addresses whose connections are closed as they come now or were
  // lately; for tests.
  std::size_t kept_out() const { return kept_out_.size(); }
  // Forgets rates back at their full burst and bans that have run out.
  void prune(TimePoint now) {
    opens_.prune(now);
    refusals_.prune(now);
    std::erase_if(kept_out_, [now](const auto& e) { return e.second <= now; });
  }

 private:
  void keep_out(const Address& key, TimePoint now) {
    if (kept_out_.size() >= limits_.max_addresses && !kept_out_.count(key)) {
      std::erase_if(kept_out_, [now](const auto& e) { return e.second <= now; });
      // Still full: the one that would end first gives way.
      if (kept_out_.size() >= limits_.max_addresses) {
        kept_out_.erase(std::min_element(kept_out_.begin(), kept_out_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    kept_out_[key] = now + limits_.closed_for;
  }

  SourceStreamOpenLimits limits_;
  KeyedRateLimiter<Address> opens_;
  KeyedRateLimiter<Address> refusals_;
  std::map<Address, TimePoint> kept_out_;
};

}  // namespace kovra::p2p
