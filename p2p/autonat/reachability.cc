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
  std::erase_if(asked_, [&](const auto& e) { return now - e.second >= config_.throttle_server_period; });
  asked_[server] = now;
}

std::optional<StatusChange> Reachability::on_probe_result(const ProbeResult& result, Instant now) {
  std::optional<StatusChange> change;
  if (result.kind != ProbeResult::Kind::kNoAnswer) {
    const NatStatus seen = result.kind == ProbeResult::Kind::kReached ? NatStatus::public_(result.address.without_peer_id())
                                                                      : NatStatus::private_();
    if (seen == status_) {
      confidence_ = std::min(confidence_ + 1, config_.confidence_max);
    } else if (status_.kind != NatStatus::Kind::kUnknown && confidence_ > 0) {
      --confidence_;
    } else {
      change = StatusChange{status_, seen};
      status_ = seen;
      confidence_ = 0;
    }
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
