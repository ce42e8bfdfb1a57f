/*
 * Keeps every peer heard of in a map ordered by distance to the target, so a walk from its start
 * meets the closest first. next() walks it to pick a request, and on_success() and on_failure()
 * record outcomes and add newly named peers.
 */
#include "p2p/kad/closest_peers.h"

namespace kovra::p2p::kad {

ClosestPeers::ClosestPeers(const Key& target, const std::vector<PeerId>& seeds, Config config)
    : target_(target), config_(config) {
  for (const auto& p : seeds) add(p, 0);
}

void ClosestPeers::add(const PeerId& peer, std::size_t round) {
  // A peer named again keeps its state and its first round, so it is not asked twice.
  candidates_.try_emplace(Key::from_peer(peer).distance(target_), Candidate{peer, State::kNotContacted, Instant{0}, round});
}

ClosestPeers::Step ClosestPeers::next(Instant now) {
  if (finished_) return Done{};
  std::size_t succeeded = 0;
  std::size_t waiting = 0;
  for (auto& [distance, c] : candidates_) {
    switch (c.state) {
      case State::kWaiting:
        if (now - c.sent >= config_.peer_timeout) {
          c.state = State::kUnresponsive;
        } else {
          ++waiting;
        }
        break;
      case State::kSucceeded:
        if (++succeeded >= config_.k) {
          finished_ = true;
          return Done{};
        }
        break;
      case State::kNotContacted:
        if (waiting >= parallelism()) return Wait{};
        c.state = State::kWaiting;
        c.sent = now;
        // Seeds have round 0, so asking one makes this 1; asking a peer that a seed named makes it
        // 2.
        rounds_ = std::max(rounds_, c.round + 1);
        return Ask{c.peer};
      case State::kUnresponsive:
      case State::kFailed:
        break;
    }
  }
  // Nobody is left to ask or to wait for, so the search ends with fewer than k answers, at once if
  // there were no seeds.
  if (waiting == 0) {
    finished_ = true;
    return Done{};
  }
  return Wait{};
}

void ClosestPeers::on_success(const PeerId& peer, const std::vector<PeerId>& closer) {
  auto it = candidates_.find(Key::from_peer(peer).distance(target_));
  if (it == candidates_.end() || it->second.peer != peer) return;
  // A late answer still counts; a second one, or one nobody asked for, does not.
  if (it->second.state != State::kWaiting && it->second.state != State::kUnresponsive) return;
  it->second.state = State::kSucceeded;
  if (finished_) return;
  const Distance best = candidates_.begin()->first;
  const std::size_t round = it->second.round + 1;
  for (const auto& p : closer) add(p, round);
  if (candidates_.begin()->first < best) {
    no_progress_ = 0;
    stalled_ = false;
  } else if (++no_progress_ >= config_.alpha) {
    stalled_ = true;
  }
}

void ClosestPeers::on_failure(const PeerId& peer) {
  auto it = candidates_.find(Key::from_peer(peer).distance(target_));
  if (it == candidates_.end() || it->second.peer != peer) return;
  if (it->second.state == State::kWaiting || it->second.state == State::kUnresponsive) {
    it->second.state = State::kFailed;
  }
}

std::vector<PeerId> ClosestPeers::result() const {
  std::vector<PeerId> out;
  for (const auto& [d, c] : candidates_) {
    if (c.state != State::kSucceeded) continue;
    out.push_back(c.peer);
    if (out.size() >= config_.k) break;
  }
  return out;
}

std::size_t ClosestPeers::in_flight() const {
  std::size_t n = 0;
  for (const auto& [d, c] : candidates_) n += c.state == State::kWaiting;
  return n;
}

}  // namespace kovra::p2p::kad
