#pragma once

#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/core/peer_id.h"
#include "p2p/kad/key.h"
#include "p2p/kad/routing_table.h"

namespace kovra::p2p::kad {

// The iterative search for the k peers closest to a target: ask α of the
// closest peers not yet asked, merge the closer peers each one returns,
// and stop once the k closest peers known have all answered. When α
// answers in a row bring nobody closer, the search widens to k requests
// at once to make sure the best peers are tried. Sans-IO: the caller
// sends the requests and reports each outcome.
class ClosestPeers {
 public:
  struct Config {
    std::size_t k = 20;
    std::size_t alpha = 3;
    // A request without an outcome by then no longer blocks the search.
    std::chrono::milliseconds peer_timeout{10'000};
  };

  ClosestPeers(const Key& target, const std::vector<PeerId>& seeds, Config config);

  // What to do next: ask a peer, wait for outcomes, or stop.
  struct Ask {
    PeerId peer;
  };
  struct Wait {};
  struct Done {};
  using Step = std::variant<Ask, Wait, Done>;
  // Call repeatedly until it says Wait or Done; each Ask is a request the
  // caller must make and later report.
  Step next(Instant now);

  // The peer answered with these closer peers (the caller's own id left out).
  void on_success(const PeerId& peer, const std::vector<PeerId>& closer);
  void on_failure(const PeerId& peer);
  // Stops asking new peers; requests in flight may still report.
  void finish() { finished_ = true; }

  bool done() const { return finished_; }
  // Up to k peers that answered, closest first.
  std::vector<PeerId> result() const;
  std::size_t in_flight() const;
  // How many rounds of requests the search needed: the longest chain of
  // answers that led to a request.
  std::size_t rounds() const { return rounds_; }

 private:
  enum class State { kNotContacted, kWaiting, kUnresponsive, kSucceeded, kFailed };
  struct Candidate {
    PeerId peer;
    State state = State::kNotContacted;
    Instant sent{0};
    std::size_t round = 0;
  };
  void add(const PeerId& peer, std::size_t round);
  std::size_t parallelism() const { return stalled_ ? config_.k : config_.alpha; }

  Key target_;
  Config config_;
  std::map<Distance, Candidate> candidates_;
  std::size_t no_progress_ = 0;
  bool stalled_ = false;
  bool finished_ = false;
  std::size_t rounds_ = 0;
};

}  // namespace kovra::p2p::kad
