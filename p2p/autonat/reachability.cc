#include "p2p/autonat/reachability.h"

#include <algorithm>

#include "p2p/core/ip_scope.h"

namespace kovra::p2p::autonat {

Reachability::Reachability(Config config, Instant start) : config_(config), next_probe_(start + config.boot_delay) {}

std::optional<PeerId> Reachability::pick_server(const std::vector<PeerId>& candidates, Instant now) const {
  std::optional<PeerId> best;
  std::optional<Instant> best_asked;
  for (const PeerId& p : candidates) {
    auto it = asked_.find(p);
    if (it == asked_.end()) return p;
    if (now - it->second < config_.throttle_server_period) continue;
    if (!best_asked || it->second < *best_asked) {
      best = p;
      best_asked = it->second;
    }
  }
  return best;
}

void Reachability::on_probe_started(const PeerId& server, Instant now) {
  // Kept past the throttle period, so that the least recently asked
  // server is still known to be one and the first few connected cannot
  // take every turn; a round of probes per refresh interval bounds it.
  const auto kept = std::max(config_.throttle_server_period, config_.refresh_interval);
  std::erase_if(asked_, [&](const auto& e) { return now - e.second >= kept; });
  asked_[server] = now;
}

std::optional<StatusChange> Reachability::on_probe_result(const ProbeResult& result, const IpGroup& server,
                                                          Instant now) {
  std::optional<StatusChange> change;
  if (result.kind != ProbeResult::Kind::kNoAnswer) {
    const bool reached = result.kind == ProbeResult::Kind::kReached;
    std::erase_if(answers_, [&](const Answer& a) { return a.server == server; });
    answers_.push_back(Answer{server, reached, reached ? result.address.without_peer_id() : Multiaddr{}});
    const auto window = static_cast<std::size_t>(std::max(2 * config_.confidence_max - 1, 1));
    while (answers_.size() > window) answers_.pop_front();

    const int reached_by = static_cast<int>(std::count_if(answers_.begin(), answers_.end(),
                                                          [](const Answer& a) { return a.reached; }));
    const int refused_by = static_cast<int>(answers_.size()) - reached_by;
    const int threshold = std::max(config_.confidence_max, 1);
    // Public at an address none of the servers kept reached us at any
    // more: it has moved.
    const bool still_there =
        status_.is_public() && std::any_of(answers_.begin(), answers_.end(), [&](const Answer& a) {
          return a.reached && a.address == status_.address;
        });
    std::optional<NatStatus> seen;
    if (reached_by >= threshold && !still_there) {
      // Where the latest server to reach us did; the earlier ones may have
      // reached another of our addresses first.
      auto latest = std::find_if(answers_.rbegin(), answers_.rend(), [](const Answer& a) { return a.reached; });
      seen = NatStatus::public_(latest->address);
    } else if (refused_by >= threshold && status_.kind != NatStatus::Kind::kPrivate) {
      seen = NatStatus::private_();
    }
    if (seen) {
      change = StatusChange{status_, *seen};
      status_ = *seen;
    }
    const int agreeing = status_.is_public() ? reached_by
                         : status_.kind == NatStatus::Kind::kPrivate ? refused_by
                                                                     : 0;
    confidence_ = std::min(agreeing, config_.confidence_max);
  }
  schedule(now);
  return change;
}

void Reachability::on_probe_skipped(Instant now) { schedule(now); }

void Reachability::schedule(Instant now) {
  next_probe_ = now + (settled() ? config_.refresh_interval : config_.retry_interval);
}

std::vector<Multiaddr> Reachability::probe_addresses(const std::vector<Multiaddr>& listen) {
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : listen) {
    if (is_relayed(a) || !is_global(a)) continue;
    Multiaddr bare = a.without_peer_id();
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

}  // namespace kovra::p2p::autonat
