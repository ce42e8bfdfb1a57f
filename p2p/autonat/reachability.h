#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "p2p/autonat/config.h"
#include "p2p/autonat/ip_group.h"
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
// Answers count by the IP group of the server that gave them (see
// ip_group), the latest answer of each of the most recent groups: a
// status (Public or Private) is taken once confidence_max groups say so,
// and confidence is the number of groups agreeing with the status, up to
// confidence_max. One party, however many peer ids it runs from one
// address and whatever it answers, so never decides our status; the
// window of groups kept (2 * confidence_max - 1) lets only one status
// reach the threshold.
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
  // Applies an answer of a server in group server and schedules the next
  // probe; the change of status when there is one.
  std::optional<StatusChange> on_probe_result(const ProbeResult& result, const IpGroup& server, Instant now);
  // Nothing to probe with (no server, no global address): try again later.
  void on_probe_skipped(Instant now);

  // Of our listen addresses, those worth asking about: global IP
  // addresses, not relayed, without a /p2p/ suffix, each once, in order.
  static std::vector<Multiaddr> probe_addresses(const std::vector<Multiaddr>& listen);

 private:
  struct Answer {
    IpGroup server;
    bool reached = false;
    Multiaddr address;
  };
  void schedule(Instant now);

  Config config_;
  NatStatus status_;
  int confidence_ = 0;
  // The latest answer of each group, oldest first.
  std::deque<Answer> answers_;
  Instant next_probe_;
  // When each server was last asked; entries past the refresh interval
  // (or the throttle period, if longer) are dropped as probes start.
  std::map<PeerId, Instant> asked_;
};

}  // namespace kovra::p2p::autonat
