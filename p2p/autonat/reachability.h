#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "p2p/autonat/config.h"
#include "p2p/autonat/nat_status.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::autonat {

using Instant = std::chrono::steady_clock::time_point;

// What one probe told us.
struct ProbeResult {
  enum class Kind {
    kReached,     // the server dialled us back (OK)
    kNotReached,  // it tried every address and failed (E_DIAL_ERROR)
    kNoAnswer,    // refused, bad request, internal error, time-out, stream failure
  };
  Kind kind = Kind::kNoAnswer;
  Multiaddr address;  // for kReached: where the server reached us
};

struct StatusChange {
  NatStatus old_status;
  NatStatus new_status;
};

// The client half of AutoNAT without I/O: our NAT status and how sure we
// are of it, when to probe next and whom to ask.
//
// Confidence counts answers that agreed with the status, up to
// confidence_max; a contrary answer first spends confidence and flips the
// status only once none is left, so one odd server cannot flap it. The
// first answer after Unknown sets the status at once.
class Reachability {
 public:
  Reachability(Config config, Instant start);

  const NatStatus& status() const { return status_; }
  int confidence() const { return confidence_; }
  // Settled: confidence at the maximum; probes then come rarely.
  bool settled() const { return confidence_ >= config_.confidence_max; }
  Instant next_probe() const { return next_probe_; }

  // The server to ask now among the connected peers that may serve: one
  // not asked within the throttle period, the least recently asked first
  // (never asked before all). None when every one was asked lately.
  std::optional<PeerId> pick_server(const std::vector<PeerId>& candidates, Instant now) const;
  // server is being asked now; it is not asked again for the throttle period.
  void on_probe_started(const PeerId& server, Instant now);
  // Applies an answer and schedules the next probe; the change of status
  // when there is one.
  std::optional<StatusChange> on_probe_result(const ProbeResult& result, Instant now);
  // Nothing to probe with (no server, no global address): try again later.
  void on_probe_skipped(Instant now);

  // Of our listen addresses, those worth asking about: global IP
  // addresses, not relayed, without a /p2p/ suffix, each once, in order.
  static std::vector<Multiaddr> probe_addresses(const std::vector<Multiaddr>& listen);

 private:
  void schedule(Instant now);

  Config config_;
  NatStatus status_;
  int confidence_ = 0;
  Instant next_probe_;
  // When each server was last asked; entries past the throttle period
  // are dropped as probes start, so this stays small.
  std::map<PeerId, Instant> asked_;
};

}  // namespace kovra::p2p::autonat
